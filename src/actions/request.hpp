// The handler of POST "/request": runs the transfer a RequestBody asks for and answers with its outcome.
// In this build no transfer exists yet: every call that reaches the handler answers 417.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "lib/web/message.hpp"
#include "src/model/app_state.hpp"
#include "src/model/wire.hpp"

namespace portwick::actions {

// 417 with {"error":"Transfers are not available in this build"}. Logs nothing, touches nothing.
boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState> state,
                                              const web::Request& request, model::RequestBody body);

}  // namespace portwick::actions
