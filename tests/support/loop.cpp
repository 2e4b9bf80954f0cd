/*
 * Drives an io_context in short timed slices, so that plain test code can wait for a condition, a
 * pause or a spawned task. A stopped context is restarted before each slice, and run waits through
 * run_until.
 */
#include "tests/support/loop.hpp"

namespace test_support {

namespace net = boost::asio;

bool run_until(net::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // An io_context that ran out of work stops; the next task needs it running again.
    if (io.stopped()) {
      io.restart();
    }
    // One handler at most runs per slice, so a handler that blocks can overrun the limit.
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return true;
}

void settle(net::io_context& io, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (io.stopped()) {
      io.restart();
    }
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

bool run(net::io_context& io, net::awaitable<void> task, std::chrono::milliseconds limit) {
  std::exception_ptr failure;
  bool ended = false;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    ended = true;
    failure = e;
  });
  if (!run_until(
          io, [&] { return ended; }, limit)) {
    ADD_FAILURE() << "task did not finish";
    return false;
  }
  // Rethrown outside the loop, the task's exception reaches the test that called run.
  if (failure) {
    std::rethrow_exception(failure);
  }
  return true;
}

}  // namespace test_support
