// The connector: opens the byte stream on which the engine speaks HTTP/1.1 to a target (scheme, host,
// port). It picks the route from the proxy rules (direct, to an http/https proxy, or through a CONNECT
// tunnel), connects over TCP, adds TLS where the target or the proxy is "https", and applies the connect
// time limit.
//
// Failures are source errors: TimedOut, "no host in url", the tunnel texts below, or the platform's own
// error (resolution, TCP, TLS) unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/dns.hpp"
#include "http_client/error.hpp"
#include "http_client/proxy.hpp"
#include "http_client/stream.hpp"
#include "http_client/tls.hpp"

namespace http_client {

using Duration = std::chrono::steady_clock::duration;

// The settings of the TCP step.
struct TcpSettings {
  DynResolver resolver;  // required
  std::optional<boost::asio::ip::address> local_address;
  bool nodelay = true;
  std::optional<Duration> keepalive;  // TCP keep-alive idle time; none leaves keep-alive off
};

// A target of a connection: the scheme ("http"/"https"), the host as the URL writes it, the port.
struct ConnectTarget {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;  // none: 80 for "http", 443 for "https"

  std::uint16_t effective_port() const noexcept { return port ? *port : (scheme == "https" ? 443 : 80); }
};

// A connection handed to the engine.
struct Conn {
  std::unique_ptr<Stream> stream;
  bool is_proxy = false;            // leads to an http proxy that takes absolute-form request targets
  std::optional<TlsInfo> tls_info;  // only with the TLS-information flag on
  // The splice path of `stream` when it is a bare TCP layer to the origin (no proxy, no TLS), owned by it.
  SocketSplice* splice = nullptr;
};

class Connector {
 public:
  // The connector over the TCP settings, a TLS client built from the TLS settings, the shared proxy list,
  // the user agent for tunnel requests, and the TLS-information flag. Fails with a Builder error when the
  // TLS client cannot be created.
  static boost::system::result<Connector, Error> new_default_tls(
      TcpSettings tcp, const TlsSettings& tls, std::shared_ptr<const std::vector<Proxy>> proxies,
      std::optional<std::string> user_agent, bool tls_info);

  void set_connect_timeout(std::optional<Duration> limit) { connect_timeout_ = limit; }

  // Opens a connection to the target, on the calling task's executor. Cancellable at every wait.
  boost::asio::awaitable<boost::system::result<Conn, SourcePtr>> connect(ConnectTarget target) const;

 private:
  boost::asio::awaitable<boost::system::result<Conn, SourcePtr>> connect_route(ConnectTarget target) const;
  boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket, SourcePtr>> connect_tcp(
      std::string_view host, std::uint16_t port, bool nodelay) const;
  boost::asio::awaitable<boost::system::result<Conn, SourcePtr>> connect_tunnelled(const ProxyScheme& proxy,
                                                                                   std::string_view host,
                                                                                   std::uint16_t port) const;
  boost::asio::awaitable<boost::system::result<Conn, SourcePtr>> connect_with_maybe_proxy(
      std::string_view scheme, std::string_view host, std::uint16_t port, bool is_proxy) const;

  TcpSettings tcp_;
  std::shared_ptr<const TlsClient> tls_;
  std::shared_ptr<const std::vector<Proxy>> proxies_;
  std::optional<std::string> user_agent_;
  bool tls_info_ = false;
  std::optional<Duration> connect_timeout_;
};

// The CONNECT handshake, step by step.
//
// The request: "CONNECT host:port HTTP/1.1", "Host: host:port", an optional "User-Agent", an optional
// "Proxy-Authorization", each line ended by CR LF, then an empty line.
std::string tunnel_request(std::string_view host, std::uint16_t port,
                           const std::optional<std::string>& user_agent,
                           const std::optional<std::string>& credentials);

// The size of the buffer that holds the proxy's reply.
inline constexpr std::size_t kTunnelBufferSize = 8192;

// What the reply received so far (every read appended) says.
enum class TunnelReply : unsigned char {
  NeedMore,      // a 200 reply whose head has not ended yet: read again
  Open,          // the tunnel is open
  Eof,           // the proxy closed the connection: "unexpected eof while tunneling"
  TooLong,       // the 200 head filled the buffer: "proxy headers too long for tunnel"
  AuthRequired,  // "HTTP/1.1 407": "proxy authentication required"
  Unsuccessful,  // anything else: "unsuccessful tunnel"
};
// `received` holds every byte read so far; `last_read` is the size of the latest read (0: closed).
TunnelReply read_tunnel_reply(std::string_view received, std::size_t last_read) noexcept;
// The error of a failed reply.
SourcePtr tunnel_error(TunnelReply reply);
// "unexpected eof while tunneling".
SourcePtr tunnel_eof();

// Runs the handshake over `conn`; gives the connection back, now a tunnel to host and port. Nothing read
// during the handshake is passed on.
boost::asio::awaitable<boost::system::result<std::unique_ptr<Stream>, SourcePtr>> tunnel(
    std::unique_ptr<Stream> conn, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& user_agent, const std::optional<std::string>& credentials);
// The same over the bare socket of a connection to a plain-HTTP proxy, given back as the tunnel.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket, SourcePtr>> tunnel(
    boost::asio::ip::tcp::socket socket, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& user_agent, const std::optional<std::string>& credentials);

}  // namespace http_client
