// The answer to an outbound request: status, version, headers, the final URL, and the body as a stream of
// byte chunks that arrive as the connection delivers them (never buffered whole).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http_client/body.hpp"
#include "http_client/engine.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/url/url.hpp"

namespace http_client {

// Where BytesStream::write_to() puts a body: a file, written at its position, and what the file's owner does
// around each write. Every member is called on the loop that runs write_to().
class FileSink {
 public:
  virtual ~FileSink() = default;
  // The file; the write in flight keeps it open.
  virtual std::shared_ptr<const sys::FileDescriptor> file() const = 0;
  // Before a piece of `size` bytes is written: work that the pool for blocking work runs on the file right
  // after the piece was written (asking the system to write bytes back, say), or none.
  virtual std::function<void(int file)> after_write(std::uint64_t size) = 0;
  // Once a piece of `size` bytes is written (and after_write's work ran): the owner counts it. False stops
  // the body there, the owner keeping why; an exception (a cancellation) ends write_to() with it.
  virtual boost::asio::awaitable<bool> written(std::uint64_t size) = 0;
};

// How write_to() ended: the body written to its end, a write of the file that failed with the system's
// error (a write that takes no byte fails with boost::asio::error::eof), the sink that said stop, or the
// body's own error (what came before it is written and counted).
struct BodyWritten {
  boost::system::error_code write_error;
  bool stopped = false;
  std::optional<Error> broken;
};

// The response body, chunk by chunk. Errors: a Decode error whose source is the engine's error (a body
// that ends before its announced length, a read failure); with a time limit set, a Decode error whose
// source is a Body error carrying TimedOut or the engine's error. Chunked trailers never appear.
class BytesStream {
 public:
  using Item = std::optional<boost::system::result<Bytes, Error>>;

  BytesStream() = default;
  // The next chunk (never empty), none at the end, or an error (after which the stream is at its end).
  // Cancellable: a cancelled stream closes its connection.
  boost::asio::awaitable<Item> next();

  // Writes the rest of the body into `sink`, each piece while the next one is read, and tells the sink of
  // each write. The body reader decides how a piece is held: a body of announced length on a bare TCP
  // connection to the origin goes from the socket into the file inside the kernel, any other in memory. A
  // write that fails, or a sink that says stop, ends the read at once; a read that ends or fails lets the
  // write in flight finish and be counted. Not mixed with next() after it started.
  boost::asio::awaitable<BodyWritten> write_to(FileSink& sink);

 private:
  friend class Response;
  using PieceItem = std::optional<boost::system::result<BodyPiece, Error>>;
  boost::asio::awaitable<PieceItem> next_piece();
  template <class Item, class Read>
  boost::asio::awaitable<Item> pull(Read read);
  void end() noexcept;

  std::unique_ptr<EngineBody> body_;
  std::optional<std::chrono::steady_clock::time_point> total_deadline_;
  std::optional<std::chrono::steady_clock::duration> read_limit_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;
  bool done_ = false;
};

class Response {
 public:
  Response() = default;
  Response(ResponseHead head, std::unique_ptr<EngineBody> body, url::Url url,
           std::optional<std::chrono::steady_clock::time_point> total_deadline,
           std::optional<std::chrono::steady_clock::duration> read_limit);

  std::uint16_t status() const noexcept { return head_.status; }
  Version version() const noexcept { return head_.version; }
  const HeaderMap& headers() const noexcept { return head_.headers; }
  // The URL of the request that produced this response (after redirects).
  const url::Url& url() const noexcept { return url_; }
  // The exact body length when the response announced it ("content-length"); none for a chunked body or
  // one delimited by the end of the connection.
  std::optional<std::uint64_t> content_length() const noexcept;
  // The peer certificate, only when the client records TLS information.
  const std::optional<TlsInfo>& tls_info() const noexcept { return head_.tls_info; }

  // Consumes the response; the stream owns the connection until its end.
  BytesStream bytes_stream() &&;

 private:
  ResponseHead head_;
  std::unique_ptr<EngineBody> body_;
  url::Url url_;
  std::optional<std::chrono::steady_clock::time_point> total_deadline_;
  std::optional<std::chrono::steady_clock::duration> read_limit_;
};

}  // namespace http_client
