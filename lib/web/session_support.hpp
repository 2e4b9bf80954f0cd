// What the connection's units share: their limits and the way a connection runs two coroutines at once.
// Internal to lib/web: the HTTP/1.1 session, the HTTP/2 session and protocol detection include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A connection's coroutine runs on its event loop without a strand: it is one chain of steps, never two at
// once. Where a connection runs two coroutines at once (a waiting handler and the watch on its socket, a
// drain and its deadline, HTTP/2's reader, writer and handlers), they run under this: on a strand of their
// own, which the connection's coroutine waits for.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  co_return co_await boost::asio::co_spawn(
      boost::asio::make_strand(co_await boost::asio::this_coro::executor), std::move(task),
      boost::asio::use_awaitable);
}

// The time limit of the step a connection is in: armed before a step that waits for the peer, disarmed
// before one that must not end on time (a handler, a body). `guard` ends the connection's pending socket
// operations once the armed limit passes. The watch, the guard and the sessions run on one strand.
// Arming and disarming only note the deadline; the guard's timer is moved only when a deadline comes
// earlier than its expiry, so that a request on a busy connection costs no timer operation.
class Watch {
 public:
  using clock = boost::asio::steady_timer::clock_type;

  explicit Watch(const boost::asio::any_io_executor& executor) : timer_(executor, clock::time_point::max()) {}

  void expire_after(clock::duration limit);
  void disarm() { deadline_ = clock::time_point::max(); }

  // Runs for the connection's life (until cancelled): cancels the socket's operations whenever the armed
  // limit passes, then waits for the next arming.
  boost::asio::awaitable<void> guard(boost::asio::ip::tcp::socket& socket);

 private:
  boost::asio::steady_timer timer_;
  clock::time_point deadline_ = clock::time_point::max();
};

}  // namespace web::session
