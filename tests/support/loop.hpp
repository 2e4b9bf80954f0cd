// One event loop as the service runs one, for tests: the loop, the blocking pool that file work and name
// look-ups need (joined before the loop goes), and ways to run a task on it to its end, bounded in time.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "lib/sys/blocking.hpp"

namespace test_support {

// Runs `io` one handler at a time, starting it again whenever it ran out of work, until `done` holds or
// `limit` passed; whether `done` held.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `io` for a while (lets peers see what a task did).
void settle(boost::asio::io_context& io, std::chrono::milliseconds d);

// Runs `io` until `task` is done (bounded), and gives its value; the task's exception is thrown here. A task
// that did not finish in time fails the test and gives a value-initialised T.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task,
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool ended = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    ended = true;
    failure = e;
    if (!e) {
      out = std::move(value);
    }
  });
  run_until(
      io, [&] { return ended; }, limit);
  if (failure) {
    std::rethrow_exception(failure);
  }
  if (!out) {
    ADD_FAILURE() << "task did not finish";
    return T{};
  }
  return std::move(*out);
}

// The same for a task without a value; whether it finished.
bool run(boost::asio::io_context& io, boost::asio::awaitable<void> task,
         std::chrono::milliseconds limit = std::chrono::seconds(20));

// The completion of a task that a test spawns and follows itself: the task must not throw.
inline void no_exception(std::exception_ptr failure) {
  EXPECT_FALSE(failure) << "the task threw";
}

// A loop and the pool in force beside it. Members go in reverse: the pool is joined while the loop lives.
struct Loop {
  boost::asio::io_context io;
  sys::BlockingPool blocking;

  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::run(io, std::move(task), limit);
  }
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return test_support::run_until(io, done, limit);
  }
  void settle(std::chrono::milliseconds d) { test_support::settle(io, d); }
};

}  // namespace test_support
