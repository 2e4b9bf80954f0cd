// The HTTP/1.1 protocol engine: writes one request on a connection (Beast's serializer) and reads the
// response (Beast's parser), streaming both bodies with bounded memory, over a per-client pool of
// connections keyed by scheme, host and port.
//
// Connections come from the Connector. A connection whose response was read to its end and that may be
// kept alive goes back to the pool; the pool closes it after the idle lifetime, or when the engine (the
// client) is dropped. A connection whose response was not read to its end, or that failed, is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http_client/body.hpp"
#include "http_client/connect.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "http_client/pool.hpp"
#include "lib/url/url.hpp"

namespace http_client {

enum class Version : unsigned char { Http09, Http10, Http11, Http2, Http3 };
// "HTTP/1.1" and so on.
std::string_view to_string(Version v) noexcept;

struct EngineRequest {
  std::string method;  // a valid token
  url::Url url;        // "http" or "https", with a host
  HeaderMap headers;   // sent as given, after "host"
  Body body;
};

struct ResponseHead {
  std::uint16_t status = 0;
  Version version = Version::Http11;
  HeaderMap headers;
  std::optional<TlsInfo> tls_info;
};

// A piece of a response body, for the writer into a file (body_piece.hpp).
class BodyPiece;
using PieceItem = std::optional<boost::system::result<BodyPiece, SourcePtr>>;

// The body of a response as it arrives. The reader that owns it drives it from one task at a time.
class EngineBody {
 public:
  virtual ~EngineBody() = default;
  // The next data piece (never empty), none at the end, or the engine's error: a body that ends before its
  // announced length is an error ("end of file before message length reached"). Not called again after
  // the end or an error. Cancellable; a cancelled body is closed.
  virtual boost::asio::awaitable<BodyItem> next() = 0;
  // As next(), for the writer into a file (BytesStream::write_to): a body of announced length on a connection
  // whose stream moves bytes in the kernel (a bare TCP connection to the origin, no proxy) gives its pieces
  // as piped ones, sized as next() sizes them; bytes that came with the head, and every other body, come in
  // memory. Either call may follow the other.
  virtual boost::asio::awaitable<PieceItem> next_piece();
  // The exact length when the response announced it with "content-length" (0 for bodiless responses).
  virtual std::optional<std::uint64_t> exact_size() const noexcept = 0;
};

struct EngineResponse {
  ResponseHead head;
  std::unique_ptr<EngineBody> body;
};

// Read sizes of the response body: pieces of up to this many bytes (a read may give fewer).
inline constexpr std::size_t kBodyPieceSize = 256 * 1024;

class Engine {
 public:
  Engine(Connector connector, PoolSettings pool);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Sends the request and reads the response head. Errors (source errors of the engine): "error trying
  // to connect" (source: the connector's error), an I/O error while writing or reading, "connection closed
  // before message completed", "invalid HTTP response" (source: the parser's error), a request body that
  // fails (a Body error with the stream's error as source) or that does not match its declared length.
  boost::asio::awaitable<boost::system::result<EngineResponse, SourcePtr>> send(EngineRequest request) const;
  // Whether an error of send() came from an idle connection taken from the pool that the peer had closed
  // (its close still on the way) before it sent any byte of an answer: the request may be sent again on a
  // new connection. The error reads as it would without this mark.
  static bool closed_while_idle(const SourceError& error) noexcept;

  // Idle connections held right now (for tests).
  std::size_t idle_count() const;

 private:
  std::shared_ptr<ConnectionPool> pool_;
  Connector connector_;
};

}  // namespace http_client
