#include "lib/web/session_support.hpp"

#include <algorithm>
#include <boost/asio/cancellation_state.hpp>

namespace web::session {

void Watch::schedule(clock::time_point deadline) {
  if (timer_.expiry() > deadline) {
    timer_.expires_at(deadline);  // wakes the guard, which waits for the deadline in force
  }
}

void Watch::expire_after(clock::duration limit) {
  deadline_ = clock::now() + limit;
  schedule(deadline_);
}

void Watch::sending() {
  send_deadline_ = clock::now() + send_limit_;
  schedule(send_deadline_);
}

boost::asio::awaitable<void> Watch::guard(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  for (;;) {
    co_await timer_.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    // Woken by an expiry or by an earlier deadline: the deadlines in force decide.
    if (std::min(deadline_, send_deadline_) <= clock::now()) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      deadline_ = clock::time_point::max();
      send_deadline_ = clock::time_point::max();
    }
    timer_.expires_at(std::min(deadline_, send_deadline_));
  }
}

}  // namespace web::session
