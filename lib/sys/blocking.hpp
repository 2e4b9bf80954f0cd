// Blocking work (file-system calls, name resolution, loading trust anchors) runs on one pool of threads, off
// the event loops. The pool has an explicit owner: the service's main, a tool's main, or a test, which makes
// one BlockingPool before anything submits work and joins it at the end. While it exists and is not yet
// joined, that pool is the one in force; submitting work with none in force, or making a second one, is a
// programming error and ends the process with a message.
//
// The lifetime rule, the same for every job:
//   A job submitted on behalf of an event loop counts as outstanding work of that loop until the job has
//   returned and let go of everything it captured, or, for a cancellable wait, until the wait was cancelled
//   (the job then touches that loop no more). A job submitted for no loop touches no loop.
// What follows for the owners:
//   - a loop that runs until it is out of work (its run() returns by itself) may be destroyed right after:
//     no job still touches it;
//   - a loop that is stopped, or left with work in flight (stop(), or run_one() until some result came), may
//     still be reached by a running job: its owner joins the pool before destroying it. A result handed to
//     such a loop waits in its queue and is destroyed with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace sys {

// The threads a pool starts unless told otherwise: one per core, at least two.
unsigned default_blocking_threads();

class BlockingPool {
 public:
  // Starts the threads and puts the pool in force. Ends the process with a message when another pool is in
  // force; throws what starting a thread throws, once the threads already started have been joined.
  explicit BlockingPool(unsigned threads = default_blocking_threads());
  // Joins the pool unless it was joined.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Waits until every job submitted so far, and every job those submit, has ended, then takes the pool out
  // of force. Call it from a thread that is not one of the pool's.
  void join();

 private:
  // Lets the threads end once they are out of work, and joins them.
  void finish();

  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  bool joined_ = false;
};

namespace detail {
// The executor of the pool in force; ends the process with a message when none is.
boost::asio::io_context::executor_type pool_executor();
}  // namespace detail

// Runs `job()` on the pool for no event loop: it touches none (the trust anchors' loads, for instance).
// `job` must not throw.
template <class Job>
void submit(Job job) {
  boost::asio::post(detail::pool_executor(), std::move(job));
}

// Runs `job()` on the pool on behalf of the event loop of `loop`, as that loop's outstanding work until `job`
// has returned and what it captured is destroyed. `job` must not throw.
template <class Job>
void submit(const boost::asio::any_io_executor& loop, Job job) {
  auto work = boost::asio::prefer(loop, boost::asio::execution::outstanding_work.tracked);
  boost::asio::post(detail::pool_executor(), [work = std::move(work), job = std::move(job)]() mutable {
    // Run from a temporary, so that the captures go before the loop is let go of.
    Job(std::move(job))();
    work = nullptr;
  });
}

// Runs `fn()` on the pool and resumes the awaiting coroutine on its own executor with the result. `fn` must
// not throw (return errors as values). Cancellation of the caller does not interrupt `fn`, nor the wait.
//
// Pass a named function object moved in (`auto job = [...]{...}; co_await run_blocking(std::move(job));`):
// g++ 12 destroys a temporary closure with non-trivial captures twice when it appears inside a co_await
// expression.
template <class Fn>
auto run_blocking(Fn fn) {
  using Result = std::invoke_result_t<Fn>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, Fn work) {
        const auto loop = boost::asio::get_associated_executor(handler);
        submit(loop, [handler = std::move(handler), work = std::move(work)]() mutable {
          Result result = work();
          const auto target = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(target, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

namespace detail {

// A cancellable wait for one job: whichever of the job's end and the cancellation comes first takes the
// handler and the loop's work.
template <class Handler>
struct CancellableWait {
  std::mutex mutex;
  std::optional<Handler> handler;
  boost::asio::any_io_executor work;  // the caller's loop, counting as its outstanding work

  std::pair<std::optional<Handler>, boost::asio::any_io_executor> take() {
    const std::lock_guard lock(mutex);
    std::optional<Handler> out = std::move(handler);
    handler.reset();
    return {std::move(out), std::move(work)};
  }
};

template <class Handler, class Result>
void complete(std::optional<Handler> handler, Result result) {
  const auto target = boost::asio::get_associated_executor(*handler);
  boost::asio::dispatch(target, [handler = std::move(*handler), result = std::move(result)]() mutable {
    boost::asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::move(result));
  });
}

}  // namespace detail

// The same, but a cancellation of the caller (any type) ends the wait at once with `if_cancelled`; `fn` then
// runs to its end on the pool and its result is dropped.
template <class Fn>
auto run_blocking(Fn fn, std::invoke_result_t<Fn> if_cancelled) {
  using Result = std::invoke_result_t<Fn>;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, Fn work, Result cancelled) {
        using Handler = decltype(handler);
        auto wait = std::make_shared<detail::CancellableWait<Handler>>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        wait->work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                         boost::asio::execution::outstanding_work.tracked);
        wait->handler.emplace(std::move(handler));
        if (slot.is_connected()) {
          // Emitted on the caller's loop: the work is let go of there, after the completion is queued.
          slot.assign([wait, cancelled = std::move(cancelled)](boost::asio::cancellation_type) mutable {
            auto [taken, loop] = wait->take();
            if (taken) {
              detail::complete(std::move(taken), std::move(cancelled));
            }
          });
        }
        submit([wait = std::move(wait), work = std::move(work)]() mutable {
          Result result = work();
          auto [taken, loop] = wait->take();
          if (taken) {
            detail::complete(std::move(taken), std::move(result));
          }
          // `loop`, the caller's work, goes here: after the completion is queued.
        });
      },
      boost::asio::use_awaitable, std::move(fn), std::move(if_cancelled));
}

}  // namespace sys
