// One accepted connection, served until the peer closes it or it fails: HTTP/2 when the first bytes are the
// HTTP/2 prior-knowledge preface, else HTTP/1.1 with keep-alive. Every request goes through the `Service`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "lib/web/body_budget.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/service.hpp"
#include "lib/web/tls_socket.hpp"

namespace web {

// What the owner of the listener gives every connection.
struct ConnectionOptions {
  // Receives the faults nobody expected: a handler that threw (its request is answered with 500) and an
  // exception out of the connection's own code (the connection then ends). May be empty.
  FaultReport report;
  // The budget that request bodies buffered by every connection share; none: each body is bounded alone.
  std::shared_ptr<BodyBudget> bodies;
  // How long a reply may wait for the peer to take its next byte before the connection ends; none: the
  // server's own limit (60 s).
  std::optional<std::chrono::steady_clock::duration> send_time_limit;
  // The TLS context for a connection that opens with a TLS handshake; empty, or giving none: such a
  // connection is closed at once.
  TlsContextSource tls;
};

// Serves `socket` (owned by the coroutine from here on) and completes when the connection is over. A
// connection whose first byte opens a TLS handshake is served over TLS (tls_session.hpp) with the same
// rules and limits; a TLS handshake counts against the head limit. Faults of
// the connection (malformed requests, oversized heads, a peer that vanishes, protocol errors) end this
// connection only and are not reported; the coroutine does not throw, and what it did not expect goes to
// `options.report`. While a handler runs, the peer going away (end of stream, a half-close included, or an
// error; for HTTP/2 also a stream reset) cancels it with terminal cancellation and no reply is sent. A
// handler that waits runs beside the connection's watch on its socket (for HTTP/2, beside the whole
// connection); a route that answers at once runs on the connection's coroutine itself. The connection, its
// watch and its handlers all run on the socket's executor, which must be an event loop run by one thread:
// they take turns there and share their state without a lock. It ends when a request head is not complete
// within the head limit, when it waits for a next request longer than the idle limit (session_support.hpp),
// or when the peer takes no byte of a reply for `options.send_time_limit`; a body and a handler have no time
// limit.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Service> service,
                                              ConnectionOptions options = {});

}  // namespace web
