// The TLS client (OpenSSL): one shared context per client built from the client's TLS settings, and the
// client handshake that puts a TLS layer (tls_stream.hpp) on a TCP socket or on top of another stream (a
// tunnel through a proxy), with verification and server name set up.
//
// Trust comes from the system's default verify paths (which honour SSL_CERT_FILE and SSL_CERT_DIR) plus
// any extra roots; the peer's certificate and host name are verified; the host name goes out as server
// name indication; no protocol negotiation (ALPN) is offered. OpenSSL's security level is left as the
// system sets it.
//
// Without extra roots, every context verifies against the process's one store of system anchors (trust.hpp),
// which a handshake takes as it starts; making a context reads no certificate. The context of the default
// settings is made once and shared by every client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/error.hpp"
#include "http_client/stream.hpp"

namespace http_client {

enum class TlsVersion : unsigned char { Tls1_0, Tls1_1, Tls1_2, Tls1_3 };

struct TlsSettings {
  bool accept_invalid_hostnames = false;
  bool accept_invalid_certs = false;
  bool use_sni = true;
  bool use_builtin_roots = true;
  std::vector<std::string> extra_roots_pem;  // each a PEM text with one or more certificates
  TlsVersion min_version = TlsVersion::Tls1_0;
  std::optional<TlsVersion> max_version;  // none: no upper bound

  friend bool operator==(const TlsSettings&, const TlsSettings&) = default;
};

// The peer certificate of a TLS connection, in DER form.
struct TlsInfo {
  std::string peer_certificate_der;
};

// A connection after a successful handshake.
struct TlsConnection {
  std::unique_ptr<Stream> stream;  // the TLS layer
  std::optional<TlsInfo> info;     // only when asked for, and when the peer sent a certificate
};

class TlsLayer;

class TlsClient {
 public:
  // A client context for the settings, or the TLS library's error (an unusable extra root included).
  static boost::system::result<std::shared_ptr<const TlsClient>, SourcePtr> create(
      const TlsSettings& settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the client handshake for `host` (a domain, a dotted IPv4 address or an IPv6 address in brackets)
  // on a connected TCP socket, with OpenSSL working on the socket itself. Gives the TLS layer (which owns
  // the socket) and, with `with_info`, the peer certificate; or the handshake's error, the socket closed.
  // With `nodelay` false, the socket's no-delay option is switched off once the handshake is done (the
  // error of that is the system's).
  boost::asio::awaitable<boost::system::result<TlsConnection, SourcePtr>> handshake(
      boost::asio::ip::tcp::socket socket, std::string_view host, bool with_info, bool nodelay = true) const;
  // The same over another stream (a tunnel), which the TLS layer owns; `inner` is closed on failure.
  boost::asio::awaitable<boost::system::result<TlsConnection, SourcePtr>> handshake(
      std::unique_ptr<Stream> inner, std::string_view host, bool with_info) const;

 private:
  struct Impl;
  boost::asio::awaitable<boost::system::result<TlsConnection, SourcePtr>> run_handshake(
      std::unique_ptr<TlsLayer> layer, std::string_view host, bool with_info) const;
  explicit TlsClient(std::unique_ptr<Impl> impl);
  static boost::system::result<std::shared_ptr<const TlsClient>, SourcePtr> build(
      const TlsSettings& settings);
  std::unique_ptr<Impl> impl_;
};

}  // namespace http_client
