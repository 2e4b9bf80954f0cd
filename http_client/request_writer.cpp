/*
 * Writes one HTTP/1.1 request to a stream. A body held in memory goes out with the head through
 * the serializer; for a streamed body the serializer writes only the head, and BodyWriter then
 * sends the bytes and any chunk framing itself. BodyWriter keeps pending bytes in a copy buffer
 * and in a run that refers to chunk memory in place; buffer bytes come first on the wire. The
 * order is gather, flush when asked, then a last flush and finish.
 */
#include "http_client/request_writer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace http_client {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

bool method_expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

// Adjacent addresses alone are not enough: both must share a non-null owner, since the merged view
// is kept alive by that one owner.
bool ContiguousRun::continued_by(const Bytes& chunk) const noexcept {
  return chunk.owner() != nullptr && chunk.owner() == bytes_.owner() &&
         chunk.data() == bytes_.data() + bytes_.size();
}

// Requires continued_by(chunk); only then do the bytes just past the run belong to the chunk.
void ContiguousRun::extend(const Bytes& chunk) noexcept {
  bytes_ = Bytes(bytes_.owner(), bytes_.data(), bytes_.size() + chunk.size());
}

// FlushFirst changes nothing and leaves the chunk untaken, so the caller must flush and offer it
// again. An empty run accepts a chunk of whatever size, which is why the second offer succeeds.
BodyWriter::Gathered BodyWriter::gather(const Bytes& chunk) {
  if (run_.empty()) {
    run_.start(chunk);
    return Gathered::Taken;
  }
  if (run_.continued_by(chunk) && run_.size() + chunk.size() <= kWriteBytes) {
    run_.extend(chunk);
    return Gathered::Taken;
  }
  // A short run is copied behind the buffer's bytes, and the chunk starts the next run.
  if (run_.size() >= kShortRun || filled_ + run_.size() > kWriteBytes) {
    return Gathered::FlushFirst;
  }
  if (!buffer_) {
    buffer_ = std::make_unique<char[]>(kWriteBytes);
  }
  std::memcpy(buffer_.get() + filled_, run_.data(), run_.size());
  filled_ += run_.size();
  run_.start(chunk);
  return Gathered::Taken;
}

net::awaitable<boost::system::error_code> BodyWriter::flush() {
  // The pending state is emptied before the write, while the local run keeps its memory owned
  // until the write completes.
  const std::size_t copied = std::exchange(filled_, 0);
  const Bytes run = run_.take();
  const std::size_t size = copied + run.size();
  // A chunk of size zero would end a chunked body early, so nothing is written here.
  if (size == 0) {
    co_return boost::system::error_code();
  }
  char head[24];
  // The size line is hexadecimal: 26 pending bytes give "1a". Sixteen digits, CR, LF and the
  // terminator need 19 characters, so the array is large enough.
  const int head_size = chunked_ ? std::snprintf(head, sizeof head, "%zx\r\n", size) : 0;
  const std::array<net::const_buffer, 4> pieces{
      net::buffer(head, static_cast<std::size_t>(head_size)), net::buffer(buffer_.get(), copied),
      net::buffer(run.data(), run.size()), net::buffer("\r\n", chunked_ ? 2 : 0)};
  auto [ec, n] = co_await net::async_write(stream_, pieces, kAsTuple);
  co_return ec;
}

net::awaitable<boost::system::error_code> BodyWriter::finish() {
  if (!chunked_) {
    co_return boost::system::error_code();
  }
  // The zero-size chunk ends the body, so it must follow the last flush. The explicit 5 leaves out
  // the literal's terminating null.
  auto [ec, n] = co_await net::async_write(stream_, net::buffer("0\r\n\r\n", 5), kAsTuple);
  co_return ec;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  // Nineteen digits stay below 2^64, so the sum cannot overflow; longer texts are refused even if
  // they only have leading zeros.
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// In a failed result the flag is true when writing to the stream failed, and false when the body
// itself gave an error or missed its declared length.
net::awaitable<RequestWritten> write_request(AnyStream& stream, EngineRequest& request, bool is_proxy) {
  http::request<http::buffer_body> req;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  const url::Url& u = request.url;
  // Towards an http proxy the target is the absolute URL; otherwise path and query.
  if (is_proxy && u.scheme() == "http") {
    req.target(u.without_credentials().without_fragment().href());
  } else {
    req.target(u.request_target());
  }
  req.version(11);
  if (!request.headers.contains("host")) {
    req.insert("host", u.authority());
  }
  for (const auto& h : request.headers.entries()) {
    // Beast's insert adds a field beside others of the same name, so repeated headers all go out.
    req.insert(h.name, h.value);
  }

  const bool framed =
      request.headers.contains("content-length") || request.headers.contains("transfer-encoding");
  std::unique_ptr<BodyStream> body_stream = request.body.take_stream();
  std::optional<std::uint64_t> declared;
  if (const std::string* cl = request.headers.get("content-length")) {
    // A length that does not parse leaves `declared` empty, which turns off the length checks
    // below.
    declared = parse_length(*cl);
  }

  if (!body_stream) {
    const Bytes bytes = *request.body.bytes();
    // An empty POST, PUT or PATCH still announces "content-length: 0"; an empty GET announces
    // nothing.
    if (!framed && (!bytes.empty() || method_expects_body(request.method))) {
      req.insert("content-length", std::to_string(bytes.size()));
    }
    // The body type wants a mutable pointer, but serializing only reads from it.
    req.body().data = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
    req.body().size = bytes.size();
    req.body().more = false;
    http::request_serializer<http::buffer_body> sr(req);
    auto [ec, n] = co_await http::async_write(stream, sr, kAsTuple);
    if (ec) {
      co_return RequestWritten{io_error("error writing request", ec), true};
    }
    co_return RequestWritten{};
  }

  if (!framed) {
    if (const auto size = body_stream->exact_size()) {
      declared = *size;
      req.insert("content-length", std::to_string(*size));
    } else {
      req.insert("transfer-encoding", "chunked");
    }
  }
  req.body().data = nullptr;
  req.body().size = 0;
  req.body().more = true;
  // Read from the final headers, so a chunked transfer-encoding set by the caller also makes
  // BodyWriter add the framing.
  const bool chunked = req.chunked();
  http::request_serializer<http::buffer_body> sr(req);
  {
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAsTuple);
    if (ec) {
      co_return RequestWritten{io_error("error writing request", ec), true};
    }
  }

  // The body goes out in large writes (a TLS layer seals one record per contiguous buffer, and a plain
  // socket pays one system call per write).
  BodyWriter writer(stream, chunked);
  std::uint64_t sent = 0;
  while (true) {
    // Chunks at hand are taken without suspending; the stream is awaited only when it has none.
    std::optional<BodyItem> ready = body_stream->ready_next();
    BodyItem item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = co_await body_stream->next();
    }
    // An empty item is the end of the stream; an item holding an error is a failed body.
    if (!item) {
      break;
    }
    if (!*item) {
      co_return RequestWritten{body(item->error()).as_source(), false};
    }
    const Bytes chunk = std::move(**item);
    if (chunk.empty()) {
      continue;
    }
    sent += chunk.size();
    // Checked before the chunk is gathered, so no excess byte is sent: with 10 declared, chunks of
    // 6 and 5 bring the count to 11 and fail on the second.
    if (declared && sent > *declared) {
      co_return RequestWritten{text_error("request body is longer than its declared length"), false};
    }
    if (writer.gather(chunk) == BodyWriter::Gathered::FlushFirst) {
      if (const auto ec = co_await writer.flush()) {
        co_return RequestWritten{io_error("error writing a body to connection", ec), true};
      }
      writer.gather(chunk);
    }
  }
  // Checked before the last flush and finish, so a short body never gets the closing chunk that
  // would make it look complete.
  if (declared && sent != *declared) {
    co_return RequestWritten{text_error("request body ended before its declared length"), false};
  }
  boost::system::error_code ec = co_await writer.flush();
  if (!ec) {
    ec = co_await writer.finish();
  }
  if (ec) {
    co_return RequestWritten{io_error("error writing a body to connection", ec), true};
  }
  co_return RequestWritten{};
}

}  // namespace http_client
