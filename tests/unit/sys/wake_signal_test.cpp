#include "lib/sys/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
using boost::system::error_code;

// Runs what is ready on `io` (again after it ran out of work).
void poll(net::io_context& io) {
  io.restart();
  io.poll();
}

// Starts a wait whose outcome lands in `out` (nothing until it completes).
void wait_into(sys::WakeSignal& signal, std::optional<error_code>& out) {
  signal.async_wait([&out](error_code ec) { out = ec; });
}

TEST(WakeSignal, KeepsOneNotificationThatFoundNoWaiter) {
  net::io_context io;
  sys::WakeSignal signal(io.get_executor());
  signal.notify_one();
  signal.notify_all();  // still one kept, not two
  std::optional<error_code> first;
  std::optional<error_code> second;
  wait_into(signal, first);
  wait_into(signal, second);
  poll(io);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(signal.waiting(), 1u);

  signal.notify_one();
  poll(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
}

TEST(WakeSignal, WakesTheLongestWaiterOrAllOfThem) {
  struct Case {
    const char* name;
    bool all;
    std::vector<bool> woken;  // of three waiters, in the order they began to wait
  };
  const std::vector<Case> cases = {
      {"one", false, {true, false, false}},
      {"all", true, {true, true, true}},
  };
  for (const Case& c : cases) {
    net::io_context io;
    sys::WakeSignal signal(io.get_executor());
    std::vector<std::optional<error_code>> got(3);
    for (auto& out : got) {
      wait_into(signal, out);
    }
    c.all ? signal.notify_all() : signal.notify_one();
    // Completions are posted, never run inside the notification.
    for (const auto& out : got) {
      EXPECT_FALSE(out.has_value()) << c.name;
    }
    poll(io);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].has_value(), c.woken[i]) << c.name << ", waiter " << i;
      if (got[i]) {
        EXPECT_FALSE(*got[i]) << c.name << ", waiter " << i;
      }
    }
    // Nothing was kept: a new waiter waits.
    std::optional<error_code> later;
    wait_into(signal, later);
    poll(io);
    EXPECT_FALSE(later.has_value()) << c.name;
  }
}

TEST(WakeSignal, CancelledWaiterLeavesTheLine) {
  for (const auto type :
       {net::cancellation_type::terminal, net::cancellation_type::partial, net::cancellation_type::total}) {
    const std::string name = std::to_string(static_cast<int>(type));
    net::io_context io;
    sys::WakeSignal signal(io.get_executor());
    net::cancellation_signal cancel;
    std::optional<error_code> cancelled;
    std::optional<error_code> next;
    signal.async_wait(net::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { cancelled = ec; }));
    wait_into(signal, next);
    cancel.emit(type);
    EXPECT_FALSE(cancelled.has_value()) << name;  // posted, as a notification's completion is
    poll(io);
    ASSERT_TRUE(cancelled.has_value()) << name;
    EXPECT_EQ(*cancelled, net::error::operation_aborted) << name;
    EXPECT_EQ(signal.waiting(), 1u) << name;
    // The notification goes to the one still waiting; a second emission reaches nothing.
    cancel.emit(type);
    signal.notify_one();
    poll(io);
    ASSERT_TRUE(next.has_value()) << name;
    EXPECT_FALSE(*next) << name;
  }
}

TEST(WakeSignal, CancelledWithTheAwaitingCoroutine) {
  using namespace net::experimental::awaitable_operators;
  net::io_context io;
  sys::WakeSignal signal(io.get_executor());
  std::optional<error_code> waited;
  bool raced = false;
  auto waiter = [&]() -> net::awaitable<void> {
    auto [ec] = co_await signal.async_wait(net::as_tuple(net::use_awaitable));
    waited = ec;
  };
  auto other = [&]() -> net::awaitable<void> { co_await net::post(io.get_executor(), net::use_awaitable); };
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        co_await (waiter() || other());
        raced = true;
      },
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(raced);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, net::error::operation_aborted);
  EXPECT_EQ(signal.waiting(), 0u);
}

TEST(WakeSignal, DestructionEndsPendingWaits) {
  net::io_context io;
  std::optional<error_code> got;
  net::cancellation_signal cancel;
  {
    sys::WakeSignal signal(io.get_executor());
    signal.async_wait(net::bind_cancellation_slot(cancel.slot(), [&](error_code ec) { got = ec; }));
  }
  cancel.emit(net::cancellation_type::terminal);  // reaches no signal any more
  poll(io);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, net::error::operation_aborted);
}

// A wait keeps its loop running, so that another thread's posted notification finds it there.
TEST(WakeSignal, WaitIsWorkOfItsLoop) {
  net::io_context io;
  auto signal = std::make_shared<sys::WakeSignal>(io.get_executor());
  std::optional<error_code> got;
  wait_into(*signal, got);
  std::thread other([signal] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    net::post(signal->get_executor(), [signal] { signal->notify_one(); });
  });
  io.run_for(std::chrono::seconds(10));
  other.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

}  // namespace

namespace {

// A waiter whose own frame holds the signal (as a cancel ticket's waiter does) is destroyed with its loop.
TEST(WakeSignal, LoopsEndDestroysWaitersThatOwnTheirSignal) {
  bool destroyed = false;
  struct Flag {
    bool* set;
    ~Flag() { *set = true; }
  };
  {
    net::io_context io;
    net::co_spawn(
        io,
        [&destroyed]() -> net::awaitable<void> {
          Flag flag{&destroyed};
          auto signal = std::make_shared<sys::WakeSignal>(co_await net::this_coro::executor);
          co_await signal->async_wait(net::use_awaitable);
        },
        [](std::exception_ptr) {});
    io.poll();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
