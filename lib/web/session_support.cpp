#include "lib/web/session_support.hpp"

#include <boost/asio/cancellation_state.hpp>

namespace web::session {

boost::asio::awaitable<void> Watch::guard(boost::asio::ip::tcp::socket& socket) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec] = co_await timer_.async_wait(use_tuple);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    // An aborted wait was a new arming; an expiry that a new arming overtook is not one either.
    if (ec || timer_.expiry() > asio::steady_timer::clock_type::now()) {
      continue;
    }
    boost::system::error_code ignored;
    socket.cancel(ignored);
    disarm();
  }
}

}  // namespace web::session
