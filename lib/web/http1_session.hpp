// The HTTP/1.1 side of a connection: requests read one after another with Beast's parser, each screened by
// the service on its head, its body read (bounded), its handler run while the socket is watched, and its
// reply written in one gathered write. Keep-alive, pipelining, "100-continue", and a lingering close after
// a reply that leaves request bytes unread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "lib/web/body_budget.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/service.hpp"
#include "lib/web/session_support.hpp"

namespace web {

// Serves HTTP/1.1 on `socket` until the peer closes, a request asks for the end, or the connection fails;
// `buffer` holds what was already read (the start of the first request). Both are the caller's and outlive
// the coroutine. Expected faults end the connection quietly, after a 400, 413 or 431 reply where one is due;
// a handler that throws is reported to `report` and answered with 500. A body is held against `bodies`
// (none: unbounded) while its request is served; one the budget cannot cover gets 503 and the connection
// closes. `watch` times the wait for each request (the idle limit until its first byte, then the head
// limit); reading a body, running a handler and writing a reply have no limit. Runs on the executor of
// `watch`, an event loop run by one thread, with the handler it starts beside it.
//
// `Socket` is the accepted tcp::socket (instantiated in the library), or a stand-in with the same members:
// get_executor(), async_read_some() and async_write_some() (the peer's end of stream as
// boost::asio::error::eof; a read ends with operation_aborted when its cancellation slot is emitted),
// shutdown(ec) of the sending side, close(ec). The definition is in http1_session.ipp.
template <class Socket>
boost::asio::awaitable<void> serve_http1(Socket& socket, boost::beast::flat_buffer& buffer,
                                         const Service& service, const FaultReport& report,
                                         BodyBudget* bodies, session::Watch& watch);

extern template boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket,
                                                         boost::beast::flat_buffer& buffer,
                                                         const Service& service, const FaultReport& report,
                                                         BodyBudget* bodies, session::Watch& watch);

}  // namespace web
