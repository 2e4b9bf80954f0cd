#include "src/model/turns.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <vector>

#include "lib/sys/wake_signal.hpp"

namespace portwick::model {

namespace net = boost::asio;

struct Turns::Waiter {
  Waiter(const net::any_io_executor& executor, std::string origin)
      : granted_signal(executor), origin(std::move(origin)) {}

  // Used on its executor only: grant() posts its notification there.
  sys::WakeSignal granted_signal;
  const std::string origin;
  bool granted = false;  // guarded by Turns::mutex_
};

void Turns::Turn::lend() noexcept {
  if (turns_ != nullptr && !lent_) {
    lent_ = true;
    turns_->lend(origin_);
  }
}

void Turns::Turn::reclaim() noexcept {
  if (turns_ != nullptr && lent_) {
    lent_ = false;
    turns_->reclaim(origin_);
  }
}

net::awaitable<Turns::Turn> Turns::take(std::string origin) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (running_ < bound_ && waiting_.empty()) {
      ++running_;
      ++by_origin_[origin];
      co_return Turn(this, std::move(origin));
    }
  }
  waiter = std::make_shared<Waiter>(co_await net::this_coro::executor, origin);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(waiter);
  }
  // A turn may have been lent or given back between the two locks.
  grant();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {
        break;
      }
    }
    // grant() grants under the lock, then posts the notification here; one that comes before this wait
    // is kept for it.
    co_await waiter->granted_signal.async_wait(net::as_tuple(net::use_awaitable));
    const net::cancellation_state state = co_await net::this_coro::cancellation_state;
    if (state.cancelled() != net::cancellation_type::none) {
      bool granted = false;
      {
        std::lock_guard lock(mutex_);
        granted = waiter->granted;
        if (!granted) {
          waiting_.erase(std::find(waiting_.begin(), waiting_.end(), waiter));
        }
      }
      if (granted) {
        release(origin, false);
      }
      throw boost::system::system_error(net::error::operation_aborted);
    }
  }
  co_return Turn(this, std::move(origin));
}

std::size_t Turns::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void Turns::release(const std::string& origin, bool lent) noexcept {
  if (!lent) {
    lend(origin);
  }
}

void Turns::lend(const std::string& origin) noexcept {
  {
    std::lock_guard lock(mutex_);
    --running_;
    const auto held = by_origin_.find(origin);
    if (--held->second == 0) {
      by_origin_.erase(held);
    }
  }
  grant();
}

void Turns::reclaim(const std::string& origin) noexcept {
  std::lock_guard lock(mutex_);
  ++running_;
  ++by_origin_[origin];
}

void Turns::grant() noexcept {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    while (running_ < bound_ && !waiting_.empty()) {
      // The longest waiter of the origin that runs the fewest turns.
      auto next = waiting_.begin();
      std::size_t fewest = SIZE_MAX;
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        const auto held = by_origin_.find((*it)->origin);
        const std::size_t count = held == by_origin_.end() ? 0 : held->second;
        if (count < fewest) {
          fewest = count;
          next = it;
        }
      }
      (*next)->granted = true;
      ++running_;
      ++by_origin_[(*next)->origin];
      woken.push_back(std::move(*next));
      waiting_.erase(next);
    }
  }
  for (auto& next : woken) {
    net::post(next->granted_signal.get_executor(), [next] { next->granted_signal.notify_one(); });
  }
}

}  // namespace portwick::model
