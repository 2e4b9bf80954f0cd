#include "lib/sys/wake_signal.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <utility>

namespace sys {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Posts `handler`'s completion through the signal's executor; it runs on the handler's own.
template <class Handler>
void post_completion(Handler handler, const net::any_io_executor& executor, error_code ec) {
  net::post(executor, net::append(std::move(handler), ec));
}

}  // namespace

WakeSignal::~WakeSignal() {
  while (!waiters_.empty()) {
    complete(waiters_.begin(), net::error::operation_aborted);
  }
}

void WakeSignal::notify_one() {
  if (waiters_.empty()) {
    kept_ = true;
    return;
  }
  complete(waiters_.begin(), error_code());
}

void WakeSignal::notify_all() {
  if (waiters_.empty()) {
    kept_ = true;
    return;
  }
  while (!waiters_.empty()) {
    complete(waiters_.begin(), error_code());
  }
}

void WakeSignal::start(Handler handler) {
  if (kept_) {
    kept_ = false;
    post_completion(std::move(handler), executor_, error_code());
    return;
  }
  const std::uint64_t id = next_id_++;
  auto work =
      net::prefer(net::get_associated_executor(handler, executor_), net::execution::outstanding_work.tracked);
  auto slot = handler.get_cancellation_slot();
  waiters_.push_back(Waiter{id, std::move(handler), std::move(work)});
  if (slot.is_connected()) {
    slot.emplace<Cancel>(Cancel{this, id});
  }
}

void WakeSignal::complete(std::list<Waiter>::iterator waiter, error_code ec) {
  // The slot's handler points at this waiter: it goes before the waiter does.
  auto slot = waiter->handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.clear();
  }
  Handler handler(std::move(waiter->handler));
  waiters_.erase(waiter);
  post_completion(std::move(handler), executor_, ec);
}

void WakeSignal::cancel(std::uint64_t id) {
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id == id) {
      // Runs inside the slot's emission: the slot is left as it is (the handler's own completion clears
      // it), only the waiter leaves.
      Handler handler(std::move(it->handler));
      waiters_.erase(it);
      post_completion(std::move(handler), executor_, net::error::operation_aborted);
      return;
    }
  }
}

void WakeSignal::Cancel::operator()(net::cancellation_type type) {
  if (type != net::cancellation_type::none && signal != nullptr) {
    std::exchange(signal, nullptr)->cancel(id);
  }
}

}  // namespace sys
