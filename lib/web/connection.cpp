#include "lib/web/connection.hpp"

namespace web {

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const Service> service) {
  co_return;
}

}  // namespace web
