// The process's pool for blocking work (file-system calls, name resolution) and a way for a coroutine to run
// a blocking function there without holding up the event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace sys {

// The process-wide pool, created on first use with one thread per core (at least two). Lives until exit.
boost::asio::thread_pool& blocking_pool();

// Runs `fn()` on the blocking pool and resumes the awaiting coroutine on its own executor with the result.
// `fn` must not throw (return errors as values). Cancellation of the caller does not interrupt `fn`; the
// result is then discarded. The job counts as outstanding work of the caller's event loop until it has handed
// the result over: the owner of that loop's context lets the loop run out of work (run() returns) before it
// destroys the context.
//
// Pass a named function object moved in (`auto job = [...]{...}; co_await run_blocking(std::move(job));`):
// g++ 12 destroys a temporary closure with non-trivial captures twice when it appears inside a co_await
// expression.
template <class Fn>
auto run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, Fn work) {
        // The caller's executor, counting as outstanding work: its event loop keeps running, and so stays
        // alive, until the job has handed the result over and let go of the executor.
        auto caller = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                          boost::asio::execution::outstanding_work.tracked);
        boost::asio::post(blocking_pool(), [caller = std::move(caller), handler = std::move(handler),
                                            work = std::move(work)]() mutable {
          Result result = work();
          // Queuing the completion still touches the caller's loop after the completion is visible there (the
          // loop's wake-up is signalled after its queue's lock is released), so the loop may run the
          // completion and end before this call returns. The tracked executor is therefore released here,
          // after the call: until then the loop cannot run out of work, and so its context cannot end under
          // this thread.
          auto target = std::move(caller);
          boost::asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace sys
