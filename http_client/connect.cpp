/*
 * Opens the connection for a request and hands it back as a Conn. connect() puts the optional time
 * limit around connect_route(), which picks the first matching proxy rule and then a path:
 * connect_with_maybe_proxy() for a direct connection or an http target behind a proxy,
 * connect_tunnelled() for an https target behind a proxy. Both get their sockets from
 * connect_tcp() and add TLS where it is needed. The tunnel functions share run_tunnel(), which
 * sends a CONNECT request and reads until read_tunnel_reply() gives a verdict. Network failures
 * travel back as result values.
 */
#include "http_client/connect.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "http_client/deadline.hpp"
#include "lib/sys/sockets.hpp"

namespace http_client {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Completions give the error code as a value to co_await instead of throwing it.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// Unanswered keep-alive probes after which a connection counts as gone.
constexpr int kKeepAliveProbes = 3;

bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// The host of a URL without the brackets of an IPv6 literal.
std::string_view unbracket(std::string_view host) noexcept {
  // "[::1]" becomes "::1". The size test goes first because front() is undefined on an empty view.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

boost::system::result<Connector, Error> Connector::new_default_tls(
    TcpSettings tcp, const TlsSettings& tls, std::shared_ptr<const std::vector<Proxy>> proxies,
    std::optional<std::string> user_agent, bool tls_info) {
  auto client = TlsClient::create(tls);
  if (!client) {
    return builder(client.error());
  }
  Connector c;
  c.tcp_ = std::move(tcp);
  c.tls_ = std::move(*client);
  c.proxies_ = std::move(proxies);
  c.user_agent_ = std::move(user_agent);
  c.tls_info_ = tls_info;
  return c;
}

net::awaitable<boost::system::result<Conn, SourcePtr>> Connector::connect(ConnectTarget target) const {
  if (!connect_timeout_) {
    co_return co_await connect_route(std::move(target));
  }
  // One limit covers the whole route: name lookup, each address tried, the CONNECT exchange and
  // the TLS handshakes. An empty outcome means that time ran out; a route that failed in time
  // gives an outcome that holds its own error.
  auto outcome = co_await detail::with_deadline(connect_route(std::move(target)),
                                                std::chrono::steady_clock::now() + *connect_timeout_);
  if (!outcome) {
    co_return timed_out();
  }
  co_return std::move(*outcome);
}

net::awaitable<boost::system::result<Conn, SourcePtr>> Connector::connect_route(ConnectTarget target) const {
  const ProxyTarget query{target.scheme, target.host, target.port};
  std::optional<ProxyScheme> proxy;
  // The order of the list decides: a rule that matches hides those after it.
  for (const auto& rule : *proxies_) {
    proxy = rule.intercept(query);
    if (proxy) {
      break;
    }
  }
  if (!proxy) {
    co_return co_await connect_with_maybe_proxy(target.scheme, target.host, target.effective_port(), false);
  }

  const std::string_view proxy_scheme = proxy->kind == ProxyScheme::Kind::Https ? "https" : "http";
  if (target.scheme == "https") {
    if (target.host.empty()) {
      co_return text_error("no host in url");
    }
    // CONNECT must name a port, so 443 stands in when the URL gives none.
    co_return co_await connect_tunnelled(*proxy, target.host, target.port ? *target.port : 443);
  }
  // An http target gets no tunnel: the connection ends at the proxy, and true marks the Conn
  // accordingly.
  co_return co_await connect_with_maybe_proxy(proxy_scheme, proxy->host, proxy->effective_port(), true);
}

// The stack is built from the socket up. Through a plain-HTTP proxy the tunnel is the proxy connection's
// own socket, and the TLS layer that works on the socket itself goes on it; through an HTTPS proxy the
// tunnel runs inside the TLS layer to the proxy, and the target's TLS layer goes over that.
net::awaitable<boost::system::result<Conn, SourcePtr>> Connector::connect_tunnelled(
    const ProxyScheme& proxy, std::string_view host, std::uint16_t port) const {
  // A result has no empty state, so it starts out as an error; both branches below either replace
  // it or return.
  boost::system::result<TlsConnection, SourcePtr> tls = text_error("no TLS handshake");
  if (proxy.kind == ProxyScheme::Kind::Https) {
    auto to_proxy = co_await connect_with_maybe_proxy("https", proxy.host, proxy.effective_port(), false);
    if (!to_proxy) {
      co_return to_proxy.error();
    }
    auto tunnelled = co_await tunnel(std::move(to_proxy->stream), host, port, user_agent_, proxy.basic_auth);
    if (!tunnelled) {
      co_return tunnelled.error();
    }
    // The handshake names the target, not the proxy, which merely passes the encrypted bytes on.
    tls = co_await tls_->handshake(std::move(*tunnelled), host, false);
  } else {
    auto socket = co_await connect_tcp(proxy.host, proxy.effective_port(), tcp_.nodelay);
    if (!socket) {
      co_return socket.error();
    }
    auto tunnelled = co_await tunnel(std::move(*socket), host, port, user_agent_, proxy.basic_auth);
    if (!tunnelled) {
      co_return tunnelled.error();
    }
    tls = co_await tls_->handshake(std::move(*tunnelled), host, false);
  }
  if (!tls) {
    co_return tls.error();
  }
  // Seen through the tunnel the far end is the target itself, so the Conn is not marked as going
  // to a proxy.
  co_return Conn{std::move(tls->stream), false, std::nullopt};
}

net::awaitable<boost::system::result<Conn, SourcePtr>> Connector::connect_with_maybe_proxy(
    std::string_view scheme, std::string_view host, std::uint16_t port, bool is_proxy) const {
  // With no-delay off, it is still on during a TLS handshake so that the handshake is not held back.
  const bool https = scheme == "https";
  auto socket = co_await connect_tcp(host, port, tcp_.nodelay || https);
  if (!socket) {
    co_return socket.error();
  }
  if (!https) {
    TcpLayer layer = make_tcp_layer(std::move(*socket));
    co_return Conn{std::move(layer.stream), is_proxy, std::nullopt, is_proxy ? nullptr : layer.splice};
  }
  // The TLS layer owns the socket from here on, and switches no-delay off after the handshake.
  auto tls = co_await tls_->handshake(std::move(*socket), host, tls_info_, tcp_.nodelay);
  if (!tls) {
    co_return tls.error();
  }
  co_return Conn{std::move(tls->stream), is_proxy, std::move(tls->info)};
}

net::awaitable<boost::system::result<tcp::socket, SourcePtr>> Connector::connect_tcp(std::string_view host,
                                                                                     std::uint16_t port,
                                                                                     bool nodelay) const {
  const auto executor = co_await net::this_coro::executor;
  Addresses addresses;
  boost::system::error_code ec;
  // A literal address needs no lookup. It is tested without brackets, while the resolver gets the
  // host as given.
  const auto literal = net::ip::make_address(unbracket(host), ec);
  if (!ec) {
    addresses.push_back(literal);
  } else {
    auto resolved = co_await tcp_.resolver->resolve(std::string(host));
    if (!resolved) {
      co_return resolved.error();
    }
    addresses = std::move(*resolved);
  }

  // Addresses are tried in the resolver's order; the last failure is reported.
  boost::system::error_code last;
  for (const auto& address : addresses) {
    // Each address gets a new socket, as its family may differ from the previous one; leaving the
    // loop turn closes a failed socket.
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(address, port);
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec;
      continue;
    }
    if (tcp_.local_address) {
      // Port 0 lets the system pick the source port.
      socket.bind(tcp::endpoint(*tcp_.local_address, 0), ec);
      if (ec) {
        last = ec;
        continue;
      }
    }
    auto [connect_ec] = co_await socket.async_connect(endpoint, kAsTuple);
    if (connect_ec) {
      last = connect_ec;
      // Aborted means that the operation was cancelled, so the remaining addresses are not tried.
      if (connect_ec == net::error::operation_aborted) {
        break;
      }
      continue;
    }
    // Small writes (request heads, TLS handshake records) go out at once.
    socket.set_option(tcp::no_delay(nodelay), ec);
    if (!ec && tcp_.keepalive) {
      socket.set_option(net::socket_base::keep_alive(true), ec);
      if (!ec) {
        const auto idle = std::chrono::duration_cast<std::chrono::seconds>(*tcp_.keepalive);
        ec = sys::set_keepalive_idle(socket.native_handle(), idle);
        // Three probes a third of the idle time apart: a dead path fails the connection after twice the
        // idle time, not after the system's default of some eleven minutes more.
        if (!ec) {
          // With an idle time of 60 s the probes go out 20 s apart, and three unanswered ones end
          // the connection about 120 s after the last traffic.
          ec = sys::set_keepalive_probes(socket.native_handle(), idle / 3, kKeepAliveProbes);
        }
      }
    }
    // The socket is already connected here, so a refused option fails the whole call instead of
    // moving on to the next address.
    if (ec) {
      co_return system_error(ec);
    }
    co_return std::move(socket);
  }
  co_return system_error(last);
}

// For example.com and 443 the text starts with "CONNECT example.com:443 HTTP/1.1", repeats the
// authority as Host and ends with an empty line. The credentials become the whole header value, so
// they must already carry their scheme.
std::string tunnel_request(std::string_view host, std::uint16_t port,
                           const std::optional<std::string>& user_agent,
                           const std::optional<std::string>& credentials) {
  const std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (user_agent) {
    text += "User-Agent: " + *user_agent + "\r\n";
  }
  if (credentials) {
    text += "Proxy-Authorization: " + *credentials + "\r\n";
  }
  text += "\r\n";
  return text;
}

// Judges all the bytes received so far, not just the last read. last_read serves to spot the end
// of the stream, which wins over whatever came before.
TunnelReply read_tunnel_reply(std::string_view received, std::size_t last_read) noexcept {
  if (last_read == 0) {
    return TunnelReply::Eof;
  }
  if (starts_with(received, "HTTP/1.1 200") || starts_with(received, "HTTP/1.0 200")) {
    // The reply counts as whole when the bytes end in an empty line. This comes before the length
    // test, so a head that exactly fills the buffer is still accepted.
    if (received.size() >= 4 && received.substr(received.size() - 4) == "\r\n\r\n") {
      return TunnelReply::Open;
    }
    // Stopping here keeps run_tunnel() from reading into zero remaining bytes, which would give n
    // == 0 and pass for an end of stream.
    if (received.size() >= kTunnelBufferSize) {
      return TunnelReply::TooLong;
    }
    return TunnelReply::NeedMore;
  }
  if (starts_with(received, "HTTP/1.1 407")) {
    return TunnelReply::AuthRequired;
  }
  return TunnelReply::Unsuccessful;
}

SourcePtr tunnel_eof() {
  return text_error("unexpected eof while tunneling");
}

SourcePtr tunnel_error(TunnelReply reply) {
  switch (reply) {
    case TunnelReply::Eof:
      return tunnel_eof();
    case TunnelReply::TooLong:
      return text_error("proxy headers too long for tunnel");
    case TunnelReply::AuthRequired:
      return text_error("proxy authentication required");
    case TunnelReply::Unsuccessful:
    case TunnelReply::NeedMore:
    case TunnelReply::Open:
      break;
  }
  return text_error("unsuccessful tunnel");
}

namespace {

// The handshake over `stream` (a socket, or an AnyStream over a stack of layers).
template <class AsyncStream>
net::awaitable<boost::system::result<void, SourcePtr>> run_tunnel(
    AsyncStream& stream, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& user_agent, const std::optional<std::string>& credentials) {
  // Kept in the coroutine frame until the write is done, because net::buffer() only points at the
  // text.
  const std::string request = tunnel_request(host, port, user_agent, credentials);
  auto [write_ec, written] = co_await net::async_write(stream, net::buffer(request), kAsTuple);
  if (write_ec) {
    co_return system_error(write_ec);
  }

  std::array<char, kTunnelBufferSize> buffer;
  std::size_t filled = 0;
  while (true) {
    auto [ec, n] = co_await stream.async_read_some(
        net::buffer(buffer.data() + filled, buffer.size() - filled), kAsTuple);
    // End of stream is let through: with n == 0, read_tunnel_reply() turns it into the tunnel's
    // own error.
    if (ec && ec != net::error::eof) {
      co_return system_error(ec);
    }
    filled += n;
    const TunnelReply reply = read_tunnel_reply(std::string_view(buffer.data(), filled), n);
    if (reply == TunnelReply::Open) {
      co_return boost::system::result<void, SourcePtr>();
    }
    if (reply != TunnelReply::NeedMore) {
      co_return tunnel_error(reply);
    }
  }
}

}  // namespace

net::awaitable<boost::system::result<std::unique_ptr<Stream>, SourcePtr>> tunnel(
    std::unique_ptr<Stream> conn, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& user_agent, const std::optional<std::string>& credentials) {
  // The wrapper owns the stream during the exchange: release() gives it back on success, and on
  // failure it is destroyed here.
  AnyStream stream(std::move(conn));
  auto opened = co_await run_tunnel(stream, host, port, user_agent, credentials);
  if (!opened) {
    co_return opened.error();
  }
  co_return stream.release();
}

net::awaitable<boost::system::result<tcp::socket, SourcePtr>> tunnel(
    tcp::socket socket, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& user_agent, const std::optional<std::string>& credentials) {
  auto opened = co_await run_tunnel(socket, host, port, user_agent, credentials);
  if (!opened) {
    co_return opened.error();
  }
  co_return std::move(socket);
}

}  // namespace http_client
