#include "src/server/routes.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "src/actions/echo.hpp"
#include "src/actions/progress.hpp"
#include "src/actions/request.hpp"
#include "src/model/wire.hpp"
#include "tessamoor/settings.hpp"

namespace portwick::server {

namespace {

using boost::asio::awaitable;

// The route coroutines take their state handle by value, so that each call's frame owns its clone.

awaitable<web::Response> request_route(std::shared_ptr<model::AppState> state, web::Request& request) {
  auto body = model::read_request_body(request);
  if (!body) {
    co_return body.error().reply();
  }
  co_return co_await actions::request(std::move(state), request, std::move(*body));
}

// "/echo" and "/progress" answer at once: they only read the registry.
web::Response progress_route(std::shared_ptr<model::AppState> state, web::Request& request) {
  auto body = model::read_progress_request_body(request);
  if (!body) {
    return body.error().reply();
  }
  return actions::check_progress(std::move(state), *body);
}

std::optional<web::Response> origin_guard(const web::Request& request) {
  const auto& allowed = tessamoor::settings::allowed_origins;
  auto [first, last] = request.headers.equal_range(web::http::field::origin);
  for (auto it = first; it != last; ++it) {
    if (std::find(allowed.begin(), allowed.end(), it->value()) == allowed.end()) {
      return model::reply(403, model::Response::error("Origin not allowed"));
    }
  }
  return std::nullopt;
}

}  // namespace

web::Router make_router(std::shared_ptr<model::AppState> state) {
  using web::http::verb;
  web::Router router;
  // Echo reads nothing: a body sent with it, of any size, is dropped unread.
  router.add_immediate(
      "/echo", verb::get, [state](web::Request&) { return actions::echo(state); }, {},
      web::RequestBody::Discard);
  router.add(
      "/request", verb::post, [state](web::Request& request) { return request_route(state, request); },
      origin_guard);
  router.add_immediate("/progress", verb::post,
                       [state](web::Request& request) { return progress_route(state, request); });
  return router;
}

}  // namespace portwick::server
