// What the connection's units share: their limits, the watch on them and the watched write.
// Internal to lib/web: the HTTP/1.1 session, the HTTP/2 session and protocol detection include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <utility>

namespace web::session {

// Request line (or pseudo-headers) and header fields of one request, counted as each protocol counts them.
inline constexpr std::size_t max_head_size = 16 * 1024;
// What one read from the socket asks for.
inline constexpr std::size_t read_chunk = 16 * 1024;

// Time limits of the server side; the handlers and the bodies have none of their own. A peer sending a
// request head, in one piece or many, finishes it in milliseconds: the head limit only ends connections
// that hold a descriptor without asking anything (a slow-header crowd). The idle limit is longer, so that a
// page polling every few seconds keeps its connection; HTTP/2 counts a connection idle while it has no open
// stream.
inline constexpr std::chrono::seconds head_time_limit{10};  // from the first byte (or the accept) to the end
inline constexpr std::chrono::seconds idle_time_limit{20};  // between requests
// How long a reply may wait for the peer to take its next byte (as nginx's send_timeout): a peer that asks
// and never reads would otherwise keep its connection, and the replies queued for it, for ever.
inline constexpr std::chrono::seconds send_time_limit{60};

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The time limits of a connection: the limit of the step it is in, armed before a step that waits for the
// peer and disarmed before one that must not end on time (a handler, a body); and, beside it, the send
// limit, armed while a write waits for the peer to take bytes. `guard` ends the connection's pending socket
// operations once either armed limit passes. The watch, the guard and the sessions run on the connection's
// loop, one at a time.
// Arming and disarming only note the deadline; the guard's timer is moved only when a deadline comes
// earlier than its expiry, so that a request on a busy connection costs no timer operation.
class Watch {
 public:
  using clock = boost::asio::steady_timer::clock_type;

  explicit Watch(const boost::asio::any_io_executor& executor, clock::duration send_limit = send_time_limit)
      : timer_(executor, clock::time_point::max()), send_limit_(send_limit) {}

  void expire_after(clock::duration limit);
  void disarm() { deadline_ = clock::time_point::max(); }

  // A write to the peer starts, or took bytes and goes on: the peer has the send limit from now to take more.
  void sending();
  // The write is over.
  void sent() { send_deadline_ = clock::time_point::max(); }

  // Runs for the connection's life (until cancelled): cancels the socket's operations whenever an armed
  // limit passes, then waits for the next arming.
  boost::asio::awaitable<void> guard(boost::asio::ip::tcp::socket& socket);

 private:
  void schedule(clock::time_point deadline);

  boost::asio::steady_timer timer_;
  clock::time_point deadline_ = clock::time_point::max();
  clock::time_point send_deadline_ = clock::time_point::max();
  clock::duration send_limit_;
};

// Writes all of `buffers` under the watch's send limit, which each write that takes bytes renews; gives the
// write's error (operation_aborted when the limit passed: the guard cancelled it).
template <class Stream, class Buffers>
boost::asio::awaitable<boost::system::error_code> write_watched(Stream& stream, const Buffers& buffers,
                                                                Watch& watch) {
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  while (boost::asio::buffer_size(rest) > 0) {
    watch.sending();
    auto [failed, n] = co_await stream.async_write_some(rest, use_tuple);
    if (failed) {
      ec = failed;
      break;
    }
    rest.consume(n);
  }
  watch.sent();
  co_return ec;
}

}  // namespace web::session
