// The TLS layers (OpenSSL) that the TLS client puts on a connection, before and after their handshake.
//
// Two layers, chosen by whoever builds the stack: on a TCP socket, OpenSSL reads and writes the socket
// itself (one copy less, several records per read); over any other stream (a tunnel inside TLS to a proxy)
// records go through Asio's TLS stream. Both read a peer's close without a close_notify alert as the end of
// the stream: the HTTP framing (length, chunks) decides whether the data was complete.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "http_client/stream.hpp"

typedef struct ssl_st SSL;

namespace http_client {

class TlsLayer : public Stream {
 public:
  // The connection, to set up verification and server name before the handshake.
  virtual SSL* native_handle() noexcept = 0;
  // The client handshake; an error of OpenSSL's category (or of the stream) on failure.
  virtual boost::asio::awaitable<boost::system::error_code> handshake() = 0;
  // What the layer sets up once the handshake succeeded; the system's error when that fails.
  virtual boost::system::error_code handshake_done() noexcept { return {}; }
  // The peer certificate in DER form, once the handshake is done (none without one).
  std::optional<std::string> peer_certificate_der() noexcept;
};

// TLS on a TCP socket; null when OpenSSL cannot set up the connection (its error is left queued). With
// `nodelay` false, the layer switches the socket's no-delay option off once the handshake is done (it stays
// as the socket has it during the handshake, so that the handshake is not held back).
std::unique_ptr<TlsLayer> tls_on_socket(boost::asio::ip::tcp::socket socket, SSL_CTX* context, bool nodelay);
// TLS over another stream, which the layer owns.
std::unique_ptr<TlsLayer> tls_over_stream(std::unique_ptr<Stream> inner, boost::asio::ssl::context& context);

}  // namespace http_client
