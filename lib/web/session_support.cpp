#include "lib/web/session_support.hpp"

#include <boost/asio/cancellation_state.hpp>

namespace web::session {

void Watch::expire_after(clock::duration limit) {
  deadline_ = clock::now() + limit;
  if (timer_.expiry() > deadline_) {
    timer_.expires_at(deadline_);  // wakes the guard, which waits for the new deadline
  }
}

boost::asio::awaitable<void> Watch::guard(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  for (;;) {
    co_await timer_.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    // Woken by an expiry or by an earlier deadline: the deadline in force decides.
    if (deadline_ <= clock::now()) {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      deadline_ = clock::time_point::max();
    }
    timer_.expires_at(deadline_);
  }
}

}  // namespace web::session
