// Racing an operation against a deadline. Included by the client's .cpp files only.
//
// The race runs on the caller's executor, an event loop run by one thread as every caller of the client
// runs on, so that the operation, the timer and the cancellation of the loser take turns. When the deadline
// passes first, the operation is cancelled (terminal cancellation) and its result dropped.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

namespace http_client::detail {

using TimePoint = std::chrono::steady_clock::time_point;

inline boost::asio::awaitable<void> sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

template <class T>
boost::asio::awaitable<std::variant<T, std::monostate>> race(boost::asio::awaitable<T> op,
                                                             TimePoint deadline) {
  using boost::asio::experimental::awaitable_operators::operator||;
  co_return co_await (std::move(op) || sleep_until(deadline));
}

// The operation's result, or none when the deadline passed first. Without a deadline the operation runs
// on the caller's executor as it is.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op,
                                                       std::optional<TimePoint> deadline) {
  if (!deadline) {
    co_return co_await std::move(op);
  }
  if (std::chrono::steady_clock::now() >= *deadline) {
    co_return std::nullopt;
  }
  auto outcome = co_await race(std::move(op), *deadline);
  if (outcome.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(outcome));
}

// The earlier of two optional deadlines.
inline std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

}  // namespace http_client::detail
