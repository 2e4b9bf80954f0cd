#include "src/model/turns.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace portwick::model {

namespace net = boost::asio;

struct Turns::Waiter {
  explicit Waiter(const net::any_io_executor& executor)
      : timer(executor, net::steady_timer::time_point::max()) {}

  // Used on its executor only: release() posts the change of its expiry there.
  net::steady_timer timer;
  bool granted = false;  // guarded by Turns::mutex_
};

net::awaitable<Turns::Turn> Turns::take() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (running_ < bound_ && waiting_.empty()) {
      ++running_;
      co_return Turn(this);
    }
  }
  waiter = std::make_shared<Waiter>(co_await net::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(waiter);
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->granted) {
        break;
      }
    }
    // release() grants under the lock, then posts the expiry here: either the grant is seen above, or this
    // wait is under way when the expiry changes and ends it.
    co_await waiter->timer.async_wait(net::as_tuple(net::use_awaitable));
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
        release();
      }
      throw boost::system::system_error(net::error::operation_aborted);
    }
  }
  co_return Turn(this);
}

void Turns::release() noexcept {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiting_.front());
    waiting_.pop_front();
    next->granted = true;
  }
  net::post(next->timer.get_executor(),
            [next] { next->timer.expires_at(net::steady_timer::time_point::min()); });
}

}  // namespace portwick::model
