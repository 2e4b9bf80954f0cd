#include "lib/sys/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// The completion of a test's task: the task must not throw.
void no_exception(std::exception_ptr failure) {
  EXPECT_FALSE(failure);
}

// A one-way gate between threads; waits are bounded.
class Gate {
 public:
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(RunBlocking, RunsOffTheCallerThreadAndResumesOnIt) {
  sys::BlockingPool pool(2);
  net::io_context io;
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto job = [&]() noexcept {
          worker = std::this_thread::get_id();
          return 42;
        };
        value = co_await sys::run_blocking(std::move(job));
        resumed = std::this_thread::get_id();
      },
      no_exception);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

// A loop whose run() returned by itself is destroyed at once, while the pool goes on: no job may still be
// inside the hand-over of its result (the sanitizer builds see a use after free or a race otherwise).
TEST(RunBlocking, LoopThatRanOutOfWorkMayBeDestroyedAtOnce) {
  sys::BlockingPool pool(2);
  for (int round = 0; round < 200; ++round) {
    auto io = std::make_unique<net::io_context>(1);
    int value = -1;
    net::co_spawn(
        *io,
        [&value, round]() -> net::awaitable<void> {
          auto job = [round]() noexcept { return round; };
          value = co_await sys::run_blocking(std::move(job));
        },
        no_exception);
    io->run();
    io.reset();
    ASSERT_EQ(value, round);
  }
}

// A loop stopped while a job runs is reached by that job's result; joining the pool before destroying the
// loop makes that safe, and the result waiting in the queue goes with the loop.
TEST(RunBlocking, StoppedLoopOutlivesThePoolItsJobsReach) {
  auto io = std::make_unique<net::io_context>(1);
  Gate started;
  Gate go;
  bool resumed = false;
  {
    sys::BlockingPool pool(1);
    net::co_spawn(
        *io,
        [&]() -> net::awaitable<void> {
          auto job = [&]() noexcept {
            started.open();
            go.wait();
            return 1;
          };
          co_await sys::run_blocking(std::move(job));
          resumed = true;
        },
        no_exception);
    std::thread runner([&] { io->run(); });
    ASSERT_TRUE(started.wait());
    io->stop();
    runner.join();
    go.open();
    pool.join();
  }
  EXPECT_FALSE(resumed);
  io.reset();
}

// A cancelled wait answers at once with the value given for it, and the loop runs out of work without
// waiting for the job; the job, once it ends, touches the destroyed loop no more.
TEST(RunBlocking, CancelledWaitAnswersAtOnceAndLetsTheLoopGo) {
  sys::BlockingPool pool(1);
  Gate go;
  std::atomic<bool> ended{false};
  auto io = std::make_unique<net::io_context>(1);
  int value = 0;
  net::cancellation_signal cancel;
  net::co_spawn(
      *io,
      [&]() -> net::awaitable<void> {
        auto job = [&]() noexcept {
          go.wait();
          ended = true;
          return 1;
        };
        value = co_await sys::run_blocking(std::move(job), -1);
      },
      net::bind_cancellation_slot(cancel.slot(), no_exception));
  net::post(*io, [&] { cancel.emit(net::cancellation_type::terminal); });
  io->run();
  EXPECT_EQ(value, -1);
  EXPECT_FALSE(ended.load());
  io.reset();
  go.open();
  pool.join();
  EXPECT_TRUE(ended.load());
}

TEST(RunBlocking, CancellableWaitThatIsNotCancelledGivesTheJobsResult) {
  sys::BlockingPool pool(1);
  net::io_context io(1);
  int value = 0;
  net::cancellation_signal cancel;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto job = []() noexcept { return 7; };
        value = co_await sys::run_blocking(std::move(job), -1);
      },
      net::bind_cancellation_slot(cancel.slot(), no_exception));
  io.run();
  EXPECT_EQ(value, 7);
}

// Sets its flag, a little late, when destroyed.
class LateFlag {
 public:
  explicit LateFlag(std::atomic<bool>& flag) : flag_(&flag) {}
  LateFlag(LateFlag&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  LateFlag& operator=(LateFlag&&) = delete;
  ~LateFlag() {
    if (flag_ != nullptr) {
      std::this_thread::sleep_for(20ms);
      flag_->store(true);
    }
  }

 private:
  std::atomic<bool>* flag_;
};

// What a job captured may belong to the loop (a channel of it): the loop keeps running until it is gone.
TEST(Submit, LoopRunsUntilTheJobsCapturesAreGone) {
  sys::BlockingPool pool(1);
  net::io_context io(1);
  std::atomic<bool> released{false};
  sys::submit(io.get_executor(), [capture = LateFlag(released)]() noexcept {});
  io.run();
  EXPECT_TRUE(released.load());
}

TEST(BlockingPoolDeathTest, WorkWithNoPoolInForceEndsTheProcess) {
  EXPECT_DEATH(sys::submit([]() noexcept {}), "no pool for blocking work in force");
  EXPECT_DEATH(
      {
        sys::BlockingPool pool(1);
        pool.join();
        sys::submit([]() noexcept {});
      },
      "no pool for blocking work in force");
}

TEST(BlockingPoolDeathTest, SecondPoolInForceEndsTheProcess) {
  EXPECT_DEATH(
      {
        sys::BlockingPool first(1);
        sys::BlockingPool second(1);
      },
      "in force already");
}

}  // namespace
