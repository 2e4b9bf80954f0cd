#include "http_client/request_writer.hpp"

#include <algorithm>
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

// How sending a run of a file ended.
struct FileRunSent {
  SourcePtr error;
  bool connection_failed = false;
  bool unsupported = false;  // the file cannot be sent this way: its bytes go through memory
};

// Errors of sending from a file that are the file's own: reading it failed.
bool file_read_failed(const boost::system::error_code& ec) {
  return ec == boost::system::errc::io_error;
}

// Errors with which the system refuses to send from this file at all.
bool file_unsupported(const boost::system::error_code& ec) {
  return ec == boost::system::errc::invalid_argument || ec == boost::system::errc::function_not_supported ||
         ec == boost::system::errc::operation_not_supported || ec == net::error::operation_not_supported;
}

// Sends the run from the file to the connection batch by batch, each reported to the body stream, until the
// run is sent, the file ends or reading it fails (the stream is told, and the body goes on as the stream
// says). `sent` counts the body's bytes.
net::awaitable<FileRunSent> send_file_run(AnyStream& stream, BodyStream& body_stream, BodyStream::FileRun run,
                                          std::optional<std::uint64_t> declared, std::uint64_t& sent) {
  // A call sends as long as the peer keeps taking bytes: batches are kept to the size of the ordinary
  // path's writes, so that progress is reported as the bytes go and the loop's thread is handed back
  // between them (larger batches measured slower against nginx on loopback, at 1 MiB and more so at 64 MiB).
  constexpr std::size_t kMaxBatch = BodyWriter::kWriteBytes;
  std::uint64_t offset = run.offset;
  std::uint64_t left = run.size;
  bool first = true;
  while (left > 0) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kMaxBatch));
    auto [ec, n] = co_await stream.async_send_file_some(run.fd, offset, count, kAsTuple);
    boost::system::error_code read_error;
    if (ec == net::error::eof) {
      n = 0;
    } else if (ec && first && file_unsupported(ec)) {
      co_return FileRunSent{nullptr, false, true};
    } else if (ec && file_read_failed(ec)) {
      n = 0;
      read_error = ec;
    } else if (ec) {
      co_return FileRunSent{io_error("error writing a body to connection", ec), true};
    }
    first = false;
    sent += n;
    if (declared && sent > *declared) {
      co_return FileRunSent{text_error("request body is longer than its declared length")};
    }
    auto counted = body_stream.file_run_sent(n, read_error);
    if (!counted) {
      co_return FileRunSent{body(counted.error()).as_source()};
    }
    if (n == 0) {
      break;
    }
    offset += n;
    left -= n;
  }
  co_return FileRunSent{};
}

}  // namespace

bool ContiguousRun::continued_by(const Bytes& chunk) const noexcept {
  return chunk.owner() != nullptr && chunk.owner() == bytes_.owner() &&
         chunk.data() == bytes_.data() + bytes_.size();
}

void ContiguousRun::extend(const Bytes& chunk) noexcept {
  bytes_ = Bytes(bytes_.owner(), bytes_.data(), bytes_.size() + chunk.size());
}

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
  const std::size_t copied = std::exchange(filled_, 0);
  const Bytes run = run_.take();
  const std::size_t size = copied + run.size();
  if (size == 0) {
    co_return boost::system::error_code();
  }
  char head[24];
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
  auto [ec, n] = co_await net::async_write(stream_, net::buffer("0\r\n\r\n", 5), kAsTuple);
  co_return ec;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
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
    req.insert(h.name, h.value);
  }

  const bool framed =
      request.headers.contains("content-length") || request.headers.contains("transfer-encoding");
  std::unique_ptr<BodyStream> body_stream = request.body.take_stream();
  std::optional<std::uint64_t> declared;
  if (const std::string* cl = request.headers.get("content-length")) {
    declared = parse_length(*cl);
  }

  if (!body_stream) {
    const Bytes bytes = *request.body.bytes();
    if (!framed && (!bytes.empty() || method_expects_body(request.method))) {
      req.insert("content-length", std::to_string(bytes.size()));
    }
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
  const bool chunked = req.chunked();
  http::request_serializer<http::buffer_body> sr(req);
  {
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAsTuple);
    if (ec) {
      co_return RequestWritten{io_error("error writing request", ec), true};
    }
  }

  // The body goes out in large writes (a TLS layer seals one record per contiguous buffer, and a plain
  // socket pays one system call per write). A run of a file in it goes from the file to a bare connection
  // to the origin inside the kernel, when the body is not chunked.
  BodyWriter writer(stream, chunked);
  std::uint64_t sent = 0;
  bool from_files = !chunked && !is_proxy && stream.layer().moves_in_kernel();
  while (true) {
    if (from_files) {
      if (std::optional<BodyStream::FileRun> run = body_stream->file_run()) {
        if (const auto ec = co_await writer.flush()) {
          co_return RequestWritten{io_error("error writing a body to connection", ec), true};
        }
        FileRunSent outcome = co_await send_file_run(stream, *body_stream, *run, declared, sent);
        if (outcome.error) {
          co_return RequestWritten{std::move(outcome.error), outcome.connection_failed};
        }
        from_files = !outcome.unsupported;
        continue;
      }
    }
    // Chunks at hand are taken without suspending; the stream is awaited only when it has none.
    std::optional<BodyItem> ready = body_stream->ready_next();
    BodyItem item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = co_await body_stream->next();
    }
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
