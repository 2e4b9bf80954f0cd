// The process's pool for blocking work (file-system calls, name resolution) and a way for a coroutine to run
// a blocking function there without holding up the event loop.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sys {

// The process-wide pool, created on first use with one thread per core (at least two). Lives until exit.
boost::asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and resumes the calling coroutine on its own executor with the result.
// `fn` must not throw (return errors as values). Cancellation of the caller does not interrupt `fn`; the
// result is then discarded.
template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  auto caller = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [caller](auto handler, Fn work) mutable {
        boost::asio::post(blocking_pool(), [caller, handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          boost::asio::dispatch(caller, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace sys
