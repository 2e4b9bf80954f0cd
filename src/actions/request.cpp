#include "src/actions/request.hpp"

namespace portwick::actions {

boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState>, const web::Request&,
                                              model::RequestBody) {
  co_return model::reply(417, model::Response::error("Transfers are not available in this build"));
}

}  // namespace portwick::actions
