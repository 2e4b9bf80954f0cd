#include "lib/sys/wake_signal.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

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

// The signals of one execution context, so that its shutdown destroys their pending waits as it destroys
// every pending operation: a waiting coroutine's frame may own the signal it waits on, and would otherwise
// keep itself alive. Signals are made and destroyed on any thread (a cancel ticket is entered on another
// loop than its own), hence the lock.
class WakeSignal::Service : public net::execution_context::service {
 public:
  using key_type = Service;
  static net::execution_context::id id;

  explicit Service(net::execution_context& context) : net::execution_context::service(context) {}

  void add(WakeSignal* signal) {
    const std::lock_guard lock(mutex_);
    signals_.insert(signal);
  }
  void remove(WakeSignal* signal) {
    const std::lock_guard lock(mutex_);
    signals_.erase(signal);
  }
  bool shut_down() const {
    const std::lock_guard lock(mutex_);
    return shut_down_;
  }

 private:
  void shutdown() override {
    std::vector<Handler> dropped;
    {
      const std::lock_guard lock(mutex_);
      shut_down_ = true;
      for (WakeSignal* signal : signals_) {
        for (Waiter& waiter : signal->waiters_) {
          dropped.push_back(std::move(waiter.handler));
        }
        signal->waiters_.clear();
      }
    }
    // Destroying a frame may destroy signals: outside the lock and the walk.
    dropped.clear();
  }

  mutable std::mutex mutex_;
  std::unordered_set<WakeSignal*> signals_;
  bool shut_down_ = false;
};

net::execution_context::id WakeSignal::Service::id;

WakeSignal::WakeSignal(executor_type executor)
    : executor_(std::move(executor)),
      service_(net::use_service<Service>(net::query(executor_, net::execution::context))) {
  service_.add(this);
}

WakeSignal::~WakeSignal() {
  service_.remove(this);
  if (service_.shut_down()) {
    waiters_.clear();  // nothing can run them any more
    return;
  }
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
