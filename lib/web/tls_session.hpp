// A connection that opened with a TLS handshake: the handshake (its bytes already read count as its
// start), then HTTP/2 when ALPN chose "h2", else HTTP/1.1, both over the TLS stream and under the same
// service, budget and time limits as a plain connection. Internal to lib/web: protocol detection calls it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/web/body_budget.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/service.hpp"
#include "lib/web/session_support.hpp"
#include "lib/web/tls_socket.hpp"

namespace web {

// Serves `socket` over TLS with the context `tls` gives; `received` holds the bytes read so far (the start
// of the client's first handshake record). Without a context (no certificate installed), or when the
// handshake fails or does not end within the head limit that `watch` already times, it returns at once and
// the caller closes the connection; nothing is reported.
boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket& socket,
                                       boost::beast::flat_buffer& received, const Service& service,
                                       const TlsContextSource& tls, const FaultReport& report,
                                       BodyBudget* bodies, session::Watch& watch);

}  // namespace web
