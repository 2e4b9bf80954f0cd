#include "http_client/multipart.hpp"

#include <cstddef>

#include "http_client/fast_random.hpp"
#include "http_client/mime.hpp"
#include "http_client/request.hpp"

namespace http_client {

namespace {

std::string hex16(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 0xf];
    value >>= 4;
  }
  return out;
}

bool needs_path_segment_escape(unsigned char b) noexcept {
  if (b < 0x20 || b == 0x7f || b >= 0x80) {
    return true;
  }
  switch (b) {
    case ' ':
    case '"':
    case '#':
    case '%':
    case '/':
    case '<':
    case '>':
    case '?':
    case '`':
    case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

// Each replacement in turn over the whole text (\ then " then CR then LF) inserts only backslashes, which
// the later ones do not match, so one pass gives the same text.
std::string escape_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\\' || c == '"' || c == '\r' || c == '\n') {
      out += '\\';
    }
    out += c;
  }
  return out;
}

std::uint64_t field_length(std::size_t boundary, std::size_t headers, std::uint64_t value) noexcept {
  // The 10 fixed bytes are those PartStream adds: 2 for "--", 2 for the break after the boundary,
  // 4 for the break and blank line after the headers, 2 for the break after the value.
  return boundary + headers + value + 10;
}

// Walks one part through its steps, one item a call: a value "hi" in memory gives the boundary
// line, the headers, "hi" and a line break, then the end.
class PartStream final : public BodyStream {
 public:
  PartStream(std::string boundary_line, std::string headers, Part part)
      : boundary_line_(std::move(boundary_line)), headers_(std::move(headers)), value_(part.take_value()) {}

  boost::asio::awaitable<BodyItem> next() override {
    if (std::optional<BodyItem> ready = ready_next()) {
      co_return std::move(*ready);
    }
    // The value's stream has no item at hand.
    co_return value_item(co_await stream_->next());
  }

  // Two levels of optional: nullopt means that the caller must wait in next(), and happens only
  // once stream_ is set; an engaged but empty BodyItem means the end.
  std::optional<BodyItem> ready_next() override {
    switch (step_) {
      case Step::BoundaryLine:
        step_ = Step::Headers;
        return Bytes(std::move(boundary_line_));
      case Step::Headers:
        step_ = Step::Value;
        headers_ += "\r\n\r\n";
        return Bytes(std::move(headers_));
      case Step::Value:
        if (!stream_ && !value_.is_stream()) {
          const Bytes bytes = *value_.bytes();
          // An empty value gives no chunk of its own; the closing line break comes at once and End
          // is skipped.
          if (!bytes.empty()) {
            step_ = Step::End;
            return bytes;
          }
          step_ = Step::Done;
          return Bytes(std::string("\r\n"));
        }
        if (!stream_) {
          stream_ = value_.take_stream();
        }
        if (std::optional<BodyItem> item = stream_->ready_next()) {
          return value_item(std::move(*item));
        }
        return std::nullopt;
      case Step::End:
        step_ = Step::Done;
        return Bytes(std::string("\r\n"));
      case Step::Done:
        break;
    }
    return BodyItem();
  }

 private:
  // What the part gives for an item of its value's stream: the chunk, or the line break that closes the
  // part at the stream's end, or the stream's error.
  BodyItem value_item(BodyItem item) {
    if (!item) {
      step_ = Step::Done;
      return Bytes(std::string("\r\n"));
    }
    if (!*item) {
      // After an error the part counts as finished, so a later call gives the end and does not
      // read the stream again.
      step_ = Step::Done;
      return boost::system::result<Bytes, SourcePtr>(boost::system::in_place_error,
                                                     body(item->error()).as_source());
    }
    return item;
  }

  enum class Step : unsigned char { BoundaryLine, Headers, Value, End, Done };

  std::string boundary_line_;
  std::string headers_;
  Body value_;
  std::unique_ptr<BodyStream> stream_;
  Step step_ = Step::BoundaryLine;
};

std::unique_ptr<BodyStream> make_part_stream(const std::string& boundary, PercentEncoding encoding,
                                             std::string_view name, Part part) {
  // Must come before the part is moved into the stream, since it reads the part's metadata.
  std::string headers = encode_headers(encoding, name, part.metadata());
  return std::make_unique<PartStream>("--" + boundary + "\r\n", std::move(headers), std::move(part));
}

class FormStream final : public BodyStream {
 public:
  FormStream(std::string boundary, PercentEncoding encoding, std::vector<Form::Field> fields)
      : boundary_(std::move(boundary)), encoding_(encoding), fields_(std::move(fields)) {}

  boost::asio::awaitable<BodyItem> next() override {
    while (true) {
      if (std::optional<BodyItem> ready = ready_next()) {
        co_return std::move(*ready);
      }
      // The current part has no item at hand.
      if (BodyItem item = co_await current_->next()) {
        // An error ends the whole form: neither later parts nor the closing boundary line follow,
        // so a cut-off body does not look complete.
        done_ = !*item;
        co_return item;
      }
      current_.reset();
    }
  }

  std::optional<BodyItem> ready_next() override {
    while (!done_) {
      if (current_) {
        std::optional<BodyItem> item = current_->ready_next();
        if (!item) {
          return std::nullopt;
        }
        if (*item) {
          done_ = !**item;
          return item;
        }
        // The part is at its end, which is not the form's: the loop goes on to the next field or
        // the closing line.
        current_.reset();
      }
      if (index_ < fields_.size()) {
        auto& [name, part] = fields_[index_++];
        current_ = make_part_stream(boundary_, encoding_, name, std::move(part));
        continue;
      }
      done_ = true;
      return BodyItem(Bytes("--" + boundary_ + "--\r\n"));
    }
    return BodyItem();
  }

 private:
  std::string boundary_;
  PercentEncoding encoding_;
  std::vector<Form::Field> fields_;
  std::size_t index_ = 0;
  std::unique_ptr<BodyStream> current_;
  bool done_ = false;
};

}  // namespace

Part::Part(Body value, std::optional<std::uint64_t> declared_length)
    : value_(std::move(value)), declared_length_(declared_length) {}

Part Part::text(std::string value) {
  return Part(Body(std::move(value)));
}

Part& Part::file_name(std::string name) & {
  metadata_.file_name = std::move(name);
  return *this;
}

Part&& Part::file_name(std::string name) && {
  metadata_.file_name = std::move(name);
  return std::move(*this);
}

boost::system::result<Part, Error> Part::mime_str(std::string_view mime) && {
  auto parsed = mime::parse(mime);
  if (!parsed) {
    return builder(text_error(parsed.error().text));
  }
  metadata_.mime = std::move(parsed->text);
  return std::move(*this);
}

std::optional<std::uint64_t> Part::value_length() const {
  // A declared length takes precedence; it is the way to give a length to a stream that cannot
  // tell its own.
  if (declared_length_) {
    return declared_length_;
  }
  return value_.exact_size();
}

// Gives the header lines without a final break, which PartStream adds. The name goes out quoted as
// it is or, once one byte needs escaping, wholly in the extended form: "a b" gives
// name*=utf-8''a%20b. The length sums measure this same text, so they follow a change made here.
std::string encode_headers(PercentEncoding /*encoding: path segment is the only one*/, std::string_view name,
                           const PartMetadata& metadata) {
  std::string out = "Content-Disposition: form-data; ";
  std::string encoded;
  bool escaped = false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (needs_path_segment_escape(b)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xf];
      escaped = true;
    } else {
      encoded += c;
    }
  }
  if (escaped) {
    out += "name*=utf-8''";
    out += encoded;
  } else {
    out += "name=\"";
    out += encoded;
    out += '"';
  }
  if (metadata.file_name) {
    out += "; filename=\"";
    out += escape_file_name(*metadata.file_name);
    out += '"';
  }
  if (metadata.mime) {
    out += "\r\nContent-Type: ";
    out += *metadata.mime;
  }
  for (const HeaderEntry& h : metadata.headers.entries()) {
    out += "\r\n";
    out += h.name;
    out += ": ";
    out += h.value;
  }
  return out;
}

Form::Form() {
  boundary_.reserve(67);
  for (int i = 0; i < 4; ++i) {
    if (i != 0) {
      boundary_ += '-';
    }
    boundary_ += hex16(fast_random());
  }
}

Form& Form::text(std::string name, std::string value) {
  return part(std::move(name), Part::text(std::move(value)));
}

Form& Form::part(std::string name, Part part) {
  fields_.emplace_back(std::move(name), std::move(part));
  return *this;
}

std::optional<std::uint64_t> Form::compute_length() const {
  // An empty form sends no body at all, not even the closing line, so its length is 0, in step
  // with stream().
  if (fields_.empty()) {
    return 0;
  }
  std::uint64_t length = 0;
  for (const auto& [name, part] : fields_) {
    const auto value = part.value_length();
    if (!value) {
      return std::nullopt;
    }
    length += field_length(boundary_.size(), encode_headers(encoding_, name, part.metadata()).size(), *value);
  }
  // The closing line adds the boundary, two pairs of hyphens and a break, hence 6. With a 67-byte
  // boundary, a text field "a" holding "hi" has 40 bytes of headers: 67 + 40 + 2 + 10 = 119, and
  // the closing 73 make 192.
  return length + boundary_.size() + 6;
}

std::uint64_t Form::compute_length_ex() const {
  if (fields_.empty()) {
    return 0;
  }
  std::uint64_t length = 0;
  for (const auto& [name, part] : fields_) {
    length += field_length(boundary_.size(), encode_headers(encoding_, name, part.metadata()).size(),
                           part.value_length().value_or(0));
  }
  return length + boundary_.size() + 6;
}

std::unique_ptr<BodyStream> Form::part_stream(std::string name, Part part) const {
  return make_part_stream(boundary_, encoding_, name, std::move(part));
}

Body Form::stream() && {
  if (fields_.empty()) {
    return Body();
  }
  return Body::from_stream(std::make_unique<FormStream>(std::move(boundary_), encoding_, std::move(fields_)));
}

RequestBuilder& multipart(RequestBuilder& builder, Form form) {
  // Read before stream() below, which moves the boundary and the fields out of the form;
  // compute_length() comes before it for the same reason.
  const std::string content_type = "multipart/form-data; boundary=" + form.boundary();
  if (Request* request = builder.request()) {
    request->headers.append("content-type", content_type);
    if (const auto length = form.compute_length()) {
      request->headers.append("content-length", std::to_string(*length));
    }
  }
  // A builder that already carries an error is returned without a body, and the form is dropped.
  if (builder.error()) {
    return builder;
  }
  return builder.body(std::move(form).stream());
}

}  // namespace http_client
