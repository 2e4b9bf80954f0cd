/*
 * Builds the client's errors as chains: an Error holds a shared Record whose source may lead to
 * deeper links. The factory functions make those links from fixed markers, plain text, system
 * codes or URL parse failures. Display text covers one link, and chain_text joins them along
 * source(). Timeouts, bad schemes and redirect limits are recognised by the address of their
 * marker, so wording plays no part in the test.
 */
#include "http_client/error.hpp"

#include <boost/throw_exception.hpp>

#include "lib/sys/os_error.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/http_status.hpp"

namespace http_client {

namespace {

class Marker final : public SourceError {
 public:
  // Keeps views, not copies, so both arguments must outlive the marker; the string literals passed
  // below do.
  Marker(std::string_view name, std::string_view text) : name_(name), text_(text) {}
  std::string display() const override { return std::string(text_); }
  std::string debug() const override { return std::string(name_); }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  std::string_view text_;
};

// The static is created on the first call and then shared, so its address identifies a timeout. A
// second marker with the same text would not satisfy is_timed_out().
const std::shared_ptr<const Marker>& timed_out_marker() {
  static const auto marker = std::make_shared<const Marker>("TimedOut", "operation timed out");
  return marker;
}

const std::shared_ptr<const Marker>& bad_scheme_marker() {
  static const auto marker = std::make_shared<const Marker>("BadScheme", "URL scheme is not allowed");
  return marker;
}

const std::shared_ptr<const Marker>& too_many_redirects_marker() {
  static const auto marker = std::make_shared<const Marker>("TooManyRedirects", "too many redirects");
  return marker;
}

class TextError final : public SourceError {
 public:
  TextError(std::string text, SourcePtr source) : text_(std::move(text)), source_(std::move(source)) {}
  std::string display() const override { return text_; }
  std::string debug() const override {
    // Without a source the debug form is just the quoted text; with one it nests the source's own
    // debug output in a struct-like form.
    if (!source_) {
      return text::debug_quoted(text_);
    }
    return "Error { message: " + text::debug_quoted(text_) + ", source: " + source_->debug() + " }";
  }
  SourcePtr source() const override { return source_; }

 private:
  std::string text_;
  SourcePtr source_;
};

class SystemError final : public SourceError {
 public:
  explicit SystemError(boost::system::error_code ec) : ec_(ec) {}
  std::string display() const override { return sys::os_error_text(ec_); }
  std::string debug() const override {
    return "Os { category: " + text::debug_quoted(ec_.category().name()) +
           ", code: " + std::to_string(ec_.value()) + ", message: " + text::debug_quoted(ec_.message()) +
           " }";
  }

 private:
  boost::system::error_code ec_;
};

class UrlParseError final : public SourceError {
 public:
  explicit UrlParseError(url::ParseError e) : e_(e) {}
  std::string display() const override { return std::string(url::to_string(e_)); }
  std::string debug() const override { return "ParseError(" + text::debug_quoted(url::to_string(e_)) + ")"; }

 private:
  url::ParseError e_;
};

// Status yields an empty text because Record::display() builds that wording itself, from the code,
// without calling here.
std::string_view kind_text(Kind kind) noexcept {
  switch (kind) {
    case Kind::Builder:
      return "builder error";
    case Kind::Request:
      return "error sending request";
    case Kind::Redirect:
      return "error following redirect";
    case Kind::Status:
      return "";
    case Kind::Body:
      return "request or response body error";
    case Kind::Decode:
      return "error decoding response body";
    case Kind::Upgrade:
      return "error upgrading connection";
  }
  return "";
}

}  // namespace

// The state behind an Error. Records are created const and shared with the SourcePtr from
// as_source(), so a change means building a new one, as with_url() does.
class Error::Record final : public SourceError {
 public:
  Record(Kind kind, std::uint16_t status, std::optional<url::Url> url, SourcePtr source)
      : kind_(kind), status_(status), url_(std::move(url)), source_(std::move(source)) {}

  std::string display() const override {
    std::string out;
    if (kind_ == Kind::Status) {
      // Only 400 to 499 reads as a client error: 404 does, while 503, and also a code such as 302,
      // gets the server wording.
      out = (status_ >= 400 && status_ <= 499) ? "HTTP status client error (" : "HTTP status server error (";
      out += text::status_display(status_);
      out += ')';
    } else {
      out = kind_text(kind_);
    }
    if (url_) {
      out += " for url (";
      // Both texts print the URL through without_credentials(), whereas Error::url() hands out the
      // stored one unchanged.
      out += url_->without_credentials().href();
      out += ')';
    }
    return out;
  }

  std::string debug() const override {
    std::string out = "Error { kind: ";
    if (kind_ == Kind::Status) {
      out += "Status(" + std::to_string(status_) + ")";
    } else {
      out += debug_name(kind_);
    }
    if (url_) {
      out += ", url: " + text::debug_quoted(url_->without_credentials().href());
    }
    if (source_) {
      out += ", source: " + source_->debug();
    }
    out += " }";
    return out;
  }

  SourcePtr source() const override { return source_; }

  Kind kind_;
  std::uint16_t status_;
  std::optional<url::Url> url_;
  SourcePtr source_;
};

SourcePtr timed_out() {
  return timed_out_marker();
}
SourcePtr bad_scheme() {
  return bad_scheme_marker();
}
SourcePtr too_many_redirects() {
  return too_many_redirects_marker();
}
SourcePtr text_error(std::string text) {
  return std::make_shared<const TextError>(std::move(text), nullptr);
}
SourcePtr text_error(std::string text, SourcePtr source) {
  return std::make_shared<const TextError>(std::move(text), std::move(source));
}
SourcePtr io_error(std::string what, boost::system::error_code ec) {
  return text_error(std::move(what), system_error(ec));
}
SourcePtr system_error(boost::system::error_code ec) {
  return std::make_shared<const SystemError>(ec);
}
SourcePtr url_parse_error(url::ParseError e) {
  return std::make_shared<const UrlParseError>(e);
}

bool is_timed_out(const SourceError& e) noexcept {
  return &e == timed_out_marker().get();
}
bool is_bad_scheme(const SourceError& e) noexcept {
  return &e == bad_scheme_marker().get();
}
bool is_too_many_redirects(const SourceError& e) noexcept {
  return &e == too_many_redirects_marker().get();
}

// The 0 fills the status slot of kinds without a code; status_code() returns none for them.
// Error::status() supplies a real one.
Error::Error(Kind kind, SourcePtr source)
    : record_(std::make_shared<const Record>(kind, 0, std::nullopt, std::move(source))) {}

Error::Error() {
  static const auto empty = std::make_shared<const Record>(Kind::Request, 0, std::nullopt, nullptr);
  record_ = empty;
}

Error Error::status(std::uint16_t code, std::optional<url::Url> url) {
  return Error(std::make_shared<const Record>(Kind::Status, code, std::move(url), nullptr));
}

// Copies kind, status and source into a new record, leaving this error as it was. A URL already
// present is replaced.
Error Error::with_url(url::Url url) const {
  return Error(
      std::make_shared<const Record>(record_->kind_, record_->status_, std::move(url), record_->source_));
}

Kind Error::kind() const noexcept {
  return record_->kind_;
}

std::optional<std::uint16_t> Error::status_code() const noexcept {
  if (record_->kind_ != Kind::Status) {
    return std::nullopt;
  }
  return record_->status_;
}

// The pointer leads into the record, so it stays valid only while something still holds that
// record.
const url::Url* Error::url() const noexcept {
  return record_->url_ ? &*record_->url_ : nullptr;
}
SourcePtr Error::source() const noexcept {
  return record_->source_;
}
std::string Error::to_string() const {
  return record_->display();
}
std::string Error::debug() const {
  return record_->debug();
}
SourcePtr Error::as_source() const {
  return record_;
}

// Undoes as_source(): the cast succeeds only if this very link is a Record, and deeper links are
// not searched. A null pointer also gives none.
std::optional<Error> Error::from_source(const SourcePtr& source) {
  auto record = std::dynamic_pointer_cast<const Record>(source);
  if (!record) {
    return std::nullopt;
  }
  return Error(std::move(record));
}

// Starts at the source, since the record itself is never the marker. For a Request error over
// "error trying to connect" over timed_out(), the second link is the marker and the answer is
// true.
bool Error::is_timeout() const noexcept {
  for (SourcePtr link = record_->source_; link; link = link->source()) {
    if (is_timed_out(*link)) {
      return true;
    }
  }
  return false;
}

std::string_view debug_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Builder:
      return "Builder";
    case Kind::Request:
      return "Request";
    case Kind::Redirect:
      return "Redirect";
    case Kind::Status:
      return "Status";
    case Kind::Body:
      return "Body";
    case Kind::Decode:
      return "Decode";
    case Kind::Upgrade:
      return "Upgrade";
  }
  return "";
}

Error url_bad_scheme(url::Url url) {
  return Error(Kind::Builder, bad_scheme()).with_url(std::move(url));
}

Error url_invalid_uri(url::Url url) {
  return Error(Kind::Builder, text_error("Parsed Url is not a valid Uri")).with_url(std::move(url));
}

Error redirect(SourcePtr source, url::Url url) {
  return Error(Kind::Redirect, std::move(source)).with_url(std::move(url));
}
Error builder(SourcePtr source) {
  return Error(Kind::Builder, std::move(source));
}
Error request(SourcePtr source) {
  return Error(Kind::Request, std::move(source));
}
Error body(SourcePtr source) {
  return Error(Kind::Body, std::move(source));
}
Error decode(SourcePtr source) {
  return Error(Kind::Decode, std::move(source));
}

// Joins the texts from the outermost link inward; a null pointer gives an empty string. A Request
// error without a URL over timed_out() gives "error sending request: operation timed out".
std::string chain_text(const SourcePtr& first) {
  std::string out;
  for (SourcePtr link = first; link; link = link->source()) {
    if (!out.empty()) {
      out += ": ";
    }
    out += link->display();
  }
  return out;
}

// Throws with the given loc attached, so the recorded location is the caller's choice, not this
// line.
void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(ErrorException(e), loc);
}

}  // namespace http_client
