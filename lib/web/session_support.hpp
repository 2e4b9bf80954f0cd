// What the connection's units share: their limits and the way a connection runs two coroutines at once.
// Internal to lib/web: the HTTP/1.1 session, the HTTP/2 session and protocol detection include it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <utility>

namespace web::session {

// Request line (or pseudo-headers) and header fields of one request, counted as each protocol counts them.
inline constexpr std::size_t max_head_size = 16 * 1024;
// What one read from the socket asks for.
inline constexpr std::size_t read_chunk = 16 * 1024;

inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// A connection's coroutine runs on the worker pool without a strand: it is one chain of steps, never two at
// once. Where a connection runs two coroutines at once (a waiting handler and the watch on its socket, a
// drain and its deadline, HTTP/2's reader, writer and handlers), they run under this: on a strand of their
// own, which the connection's coroutine waits for.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::awaitable<T> task) {
  co_return co_await boost::asio::co_spawn(
      boost::asio::make_strand(co_await boost::asio::this_coro::executor), std::move(task),
      boost::asio::use_awaitable);
}

}  // namespace web::session
