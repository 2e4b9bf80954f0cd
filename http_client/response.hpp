// The answer to an outbound request: status, version, headers, the final URL, and the body as a stream of
// byte chunks that arrive as the connection delivers them (never buffered whole).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "http_client/body.hpp"
#include "http_client/engine.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "lib/url/url.hpp"

namespace http_client {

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

  using PieceItem = std::optional<boost::system::result<BodyPiece, Error>>;
  // As next(), for a consumer that moves piped pieces on itself (EngineBody::next_piece says which
  // pieces come piped); with a time limit set, every piece comes in memory. Either call may follow the
  // other.
  boost::asio::awaitable<PieceItem> next_piece();

 private:
  friend class Response;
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
