// A wake-up for coroutines of one event loop: a task waits until another notifies it (a turn given, a
// cancel asked for, a connection slot freed, a writer with bytes to send).
//
// Thread rule: a WakeSignal belongs to the executor it is made with, an event loop run by one thread, and
// every member is called there. A thread of another loop that must wake a waiter posts the notification
// to get_executor() (and keeps the signal alive until the posted call ran, e.g. by capturing its owner's
// shared_ptr).
//
// A notification that finds no waiter is kept: the next wait completes at once and takes it. One is kept
// however many came, so a wait is a hint to look at the state it guards, not a count; a waiter checks its
// condition and waits again when it does not hold yet.
//
// A waiter is woken with success by a notification and with operation_aborted when the awaiting
// operation's cancellation slot is emitted (any type: the wait has no effect to undo) or when the signal is
// destroyed. Completions never run inside the member that caused them: they are posted to the waiter's
// executor, as a timer's are. A pending wait counts as outstanding work of that executor. As with any I/O
// object, the shutdown of the executor's context (its destruction) destroys the pending waits uncalled.
#pragma once

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <utility>

namespace sys {

class WakeSignal {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit WakeSignal(executor_type executor);
  // Ends the waits still pending with operation_aborted.
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  const executor_type& get_executor() const noexcept { return executor_; }

  // Waits for a notification; completion signature void(error_code). Takes a kept notification at once.
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start(Handler(std::move(handler))); }, token);
  }

  // Wakes the longest waiter, or keeps the notification when none waits.
  void notify_one();
  // Wakes every waiter, or keeps the notification when none waits.
  void notify_all();

  // How many waits are pending.
  std::size_t waiting() const noexcept { return waiters_.size(); }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_completion_executor work;  // keeps the waiter's executor from running out of work
  };
  // Installed in a waiter's cancellation slot; acts once (the slot may outlive the signal after that).
  struct Cancel {
    WakeSignal* signal;
    std::uint64_t id;
    void operator()(boost::asio::cancellation_type type);
  };

  class Service;

  void start(Handler handler);
  // Takes the waiter out of the line and posts its completion with `ec`.
  void complete(std::list<Waiter>::iterator waiter, boost::system::error_code ec);
  void cancel(std::uint64_t id);

  executor_type executor_;
  Service& service_;           // of the executor's context, which outlives the signal
  std::list<Waiter> waiters_;  // longest first
  std::uint64_t next_id_ = 0;
  bool kept_ = false;  // a notification came while none waited
};

}  // namespace sys
