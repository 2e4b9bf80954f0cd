// Fuzz target for the multipart form encoder. The data (through FuzzedDataProvider) describes up to six
// parts: a name, a value given as text, as whole bytes with a declared length, as a stream that knows its
// size, or as a stream that does not (each stream cut into fuzzed chunks, empty ones included), and an
// optional file name and media type.
//
// Checked besides the sanitizers:
// - a media type that the parser refuses drops the part with a builder error;
// - the streamed body has exactly compute_length() bytes when that has a value, and compute_length_ex()
//   counts everything but the values without a length;
// - the body reads back part by part: the boundary line, a header block that ends at the first empty line
//   and gives back the name (quoted, or percent-encoded as name*=utf-8'') and the file name (quoted, with
//   backslash escapes; a line break in it only escaped), the media type line, the value, the closing line;
// - outside the quoted file name, the header block holds CR and LF only as the CR LF between its lines.
//
// With MULTIPART_FUZZ_STRICT=1 in the environment, a CR or LF inside the quoted file name fails too: a
// receiver that does not undo the backslash escapes (most do not: the form is read like an HTTP header
// block) sees a new header line there.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/escaped.hpp"
#include "http_client/multipart.hpp"

namespace {

namespace asio = boost::asio;
using http_client::Body;
using http_client::BodyItem;
using http_client::Bytes;

[[noreturn]] void fail(const char* what, std::string_view text = {}) {
  std::fprintf(stderr, "multipart_fuzz: %s\n  ", what);
  fuzz::print_escaped(stderr, text);
  std::fputc('\n', stderr);
  std::abort();
}

// A value streamed in the given chunks; reports its size only when asked to.
class ChunkStream final : public http_client::BodyStream {
 public:
  ChunkStream(std::vector<std::string> chunks, bool sized) : chunks_(std::move(chunks)), sized_(sized) {}

  asio::awaitable<BodyItem> next() override {
    if (next_ == chunks_.size()) {
      co_return std::nullopt;
    }
    co_return Bytes(chunks_[next_++]);
  }

  std::optional<std::uint64_t> exact_size() const override {
    if (!sized_) {
      return std::nullopt;
    }
    std::uint64_t size = 0;
    for (const auto& chunk : chunks_) {
      size += chunk.size();
    }
    return size;
  }

 private:
  std::vector<std::string> chunks_;
  bool sized_ = false;
  std::size_t next_ = 0;
};

struct Expected {
  std::string name;
  std::string value;
  std::optional<std::string> file_name;
  bool has_mime = false;
  bool has_length = true;
};

std::string pull_all(Body body) {
  if (!body.is_stream()) {
    return std::string(body.bytes()->view());
  }
  static asio::io_context context(1);
  std::string out;
  bool done = false;
  auto stream = body.take_stream();
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          BodyItem item = co_await stream->next();
          if (!item) {
            co_return;
          }
          if (!*item) {
            fail("the form's stream failed");
          }
          out.append((*item)->view());
        }
      },
      [&](std::exception_ptr failure) {
        if (failure) {
          fail("the form's stream threw");
        }
        done = true;
      });
  context.restart();
  context.run();
  if (!done) {
    fail("the form's stream did not end");
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool escaped_in_names(unsigned char b) {
  return b < 0x20 || b == 0x7F || b >= 0x80 ||
         std::string_view(" \"#%/<>?`{}").find(static_cast<char>(b)) != std::string_view::npos;
}

// Reads one header block and compares it with what the part was made of.
void check_headers(std::string_view block, const Expected& part, bool strict) {
  constexpr std::string_view disposition = "Content-Disposition: form-data; ";
  if (!block.starts_with(disposition)) {
    fail("a header block without its disposition", block);
  }
  std::string_view rest = block.substr(disposition.size());
  std::string name;
  if (rest.starts_with("name=\"")) {
    rest.remove_prefix(6);
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) {
      fail("an unterminated name", block);
    }
    name = std::string(rest.substr(0, quote));
    for (const char c : name) {
      if (escaped_in_names(static_cast<unsigned char>(c))) {
        fail("a quoted name holding a byte that needs encoding", block);
      }
    }
    rest.remove_prefix(quote + 1);
  } else if (rest.starts_with("name*=utf-8''")) {
    rest.remove_prefix(13);
    while (!rest.empty() && rest.front() != ';' && rest.front() != '\r') {
      const auto b = static_cast<unsigned char>(rest.front());
      if (b == '%') {
        if (rest.size() < 3 || hex_value(rest[1]) < 0 || hex_value(rest[2]) < 0) {
          fail("a broken percent-encoding in a name", block);
        }
        name += static_cast<char>(hex_value(rest[1]) * 16 + hex_value(rest[2]));
        rest.remove_prefix(3);
        continue;
      }
      if (escaped_in_names(b)) {
        fail("an encoded name holding a byte that needs encoding", block);
      }
      name += rest.front();
      rest.remove_prefix(1);
    }
    // A name with ';' would make this reading ambiguous; the encoder leaves ';' as it is.
    if (!rest.empty() && rest.front() == ';' && part.name.find(';') != std::string::npos) {
      return;
    }
  } else {
    fail("a header block without a name", block);
  }
  if (name != part.name) {
    fail("the name reads back differently", block);
  }

  if (part.file_name) {
    constexpr std::string_view opening = "; filename=\"";
    if (!rest.starts_with(opening)) {
      fail("a file name missing", block);
    }
    rest.remove_prefix(opening.size());
    std::string file_name;
    bool closed = false;
    while (!rest.empty()) {
      const char c = rest.front();
      rest.remove_prefix(1);
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\\') {
        if (rest.empty()) {
          fail("a file name ending in a lone backslash", block);
        }
        if (strict && (rest.front() == '\r' || rest.front() == '\n')) {
          fail("a line break inside the file name", block);
        }
        file_name += rest.front();
        rest.remove_prefix(1);
        continue;
      }
      if (c == '\r' || c == '\n') {
        fail("a line break in the file name without its backslash", block);
      }
      file_name += c;
    }
    if (!closed) {
      fail("an unterminated file name", block);
    }
    if (file_name != *part.file_name) {
      fail("the file name reads back differently", block);
    }
  }

  if (part.has_mime) {
    constexpr std::string_view line = "\r\nContent-Type: ";
    if (!rest.starts_with(line)) {
      fail("the media type line missing", block);
    }
    rest.remove_prefix(line.size());
    if (rest.empty() || rest.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      fail("a media type that is empty or holds a line break", block);
    }
    rest = {};
  }
  if (!rest.empty()) {
    fail("something after the header fields", block);
  }
}

void check_body(std::string_view body, const std::string& boundary, const std::vector<Expected>& parts,
                bool strict) {
  if (parts.empty()) {
    if (!body.empty()) {
      fail("an empty form with a body", body);
    }
    return;
  }
  const std::string line = "--" + boundary + "\r\n";
  for (const Expected& part : parts) {
    if (!body.starts_with(line)) {
      fail("a part without its boundary line", body);
    }
    body.remove_prefix(line.size());
    const std::size_t blank = body.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
      fail("a header block without its empty line", body);
    }
    check_headers(body.substr(0, blank), part, strict);
    body.remove_prefix(blank + 4);
    if (!body.starts_with(part.value) || !body.substr(part.value.size()).starts_with("\r\n")) {
      fail("a value that reads back differently", body);
    }
    body.remove_prefix(part.value.size() + 2);
  }
  if (body != "--" + boundary + "--\r\n") {
    fail("the closing boundary line missing", body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool strict = [] {
    const char* value = std::getenv("MULTIPART_FUZZ_STRICT");
    return value != nullptr && std::string_view(value) == "1";
  }();
  FuzzedDataProvider provider(data, size);
  http_client::Form form;
  std::vector<Expected> parts;
  const std::size_t count = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
  for (std::size_t i = 0; i < count && provider.remaining_bytes() > 0; ++i) {
    Expected expected;
    expected.name = provider.ConsumeRandomLengthString(32);
    expected.value = provider.ConsumeRandomLengthString(128);
    const int kind = provider.ConsumeIntegralInRange(0, 3);
    std::optional<http_client::Part> part;
    if (kind == 0) {
      part = http_client::Part::text(expected.value);
    } else if (kind == 1) {
      part = http_client::Part(Body(expected.value), expected.value.size());
    } else {
      std::vector<std::string> chunks;
      std::string_view left = expected.value;
      // At most 16 cuts; the rest of the value (all of it once the data runs out) is the last chunk.
      for (int cut = 0; cut < 16 && !left.empty() && provider.remaining_bytes() > 0; ++cut) {
        const std::size_t n = provider.ConsumeIntegralInRange<std::size_t>(0, left.size());
        chunks.emplace_back(left.substr(0, n));
        left.remove_prefix(n);
      }
      if (!left.empty()) {
        chunks.emplace_back(left);
      }
      expected.has_length = kind == 2;
      part =
          http_client::Part(Body::from_stream(std::make_unique<ChunkStream>(std::move(chunks), kind == 2)));
    }
    if (provider.ConsumeBool()) {
      expected.file_name = provider.ConsumeRandomLengthString(32);
      part->file_name(*expected.file_name);
    }
    if (provider.ConsumeBool()) {
      const std::string mime = provider.ConsumeRandomLengthString(32);
      auto typed = std::move(*part).mime_str(mime);
      if (!typed) {
        if (!typed.error().is_builder() || typed.error().to_string() != "builder error") {
          fail("a refused media type without a builder error", mime);
        }
        continue;
      }
      expected.has_mime = true;
      part.emplace(std::move(*typed));
    }
    form.part(expected.name, std::move(*part));
    parts.push_back(std::move(expected));
  }

  const std::string boundary = form.boundary();
  const std::optional<std::uint64_t> length = form.compute_length();
  const std::uint64_t length_ex = form.compute_length_ex();
  const std::string body = pull_all(std::move(form).stream());

  std::uint64_t unsized = 0;
  bool all_sized = true;
  for (const Expected& part : parts) {
    if (!part.has_length) {
      unsized += part.value.size();
      all_sized = false;
    }
  }
  if (length.has_value() != all_sized || (length && *length != body.size())) {
    fail("compute_length does not give the body's length", body);
  }
  if (length_ex != body.size() - unsized) {
    fail("compute_length_ex does not count the body without the unsized values", body);
  }
  check_body(body, boundary, parts, strict);
  return 0;
}
