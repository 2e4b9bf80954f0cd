// The HTTP/2 side of a connection (prior knowledge), driven by an nghttp2 server session: streams screened
// on their head, bodies gathered (bounded), handlers run side by side, each reply submitted with its
// stream's flow control, and a stream reset or the connection's end cancelling the handlers concerned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "lib/web/body_budget.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/service.hpp"
#include "lib/web/session_support.hpp"
#include "lib/web/tls_socket.hpp"

namespace web {

// Serves HTTP/2 on `socket` (through `tls` when the connection speaks TLS) until the peer closes, the session
// ends (GOAWAY) or the connection fails, then closes the socket; `received` holds the bytes already read (the
// client preface and what followed it). Runs all of the connection's work on the caller's executor, that of
// `watch`, an event loop run by one thread. Protocol errors end the session with GOAWAY; a handler that
// throws is reported to `report` and its stream answered with 500. Each stream's body is held against
// `bodies` (none: unbounded) until the stream ends; a stream whose body the budget cannot cover gets 503.
// `watch` ends the connection once it had no open stream for the idle limit.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, const Service& service,
                                         std::string_view received, const FaultReport& report,
                                         BodyBudget* bodies, session::Watch& watch, TlsSocket* tls = nullptr);

}  // namespace web
