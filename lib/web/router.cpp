#include "lib/web/router.hpp"

#include <utility>

namespace web {

Router& Router::add(std::string path, http::verb method, Handler handler, Guard guard) {
  routes_.push_back(Route{std::move(path), method, std::move(handler), std::move(guard)});
  return *this;
}

std::variant<const Route*, Response> Router::find(const Request& request) const {
  const http::verb wanted = request.method == http::verb::head ? http::verb::get : request.method;
  bool known_path = false;
  std::string allow;
  for (const Route& route : routes_) {
    if (route.path != request.path) {
      continue;
    }
    known_path = true;
    // An unknown method token must not match a route registered with verb::unknown by accident.
    if (route.method == wanted && wanted != http::verb::unknown) {
      return &route;
    }
    if (!allow.empty()) {
      allow += ',';
    }
    allow += http::to_string(route.method);
    if (route.method == http::verb::get) {
      allow += ",HEAD";
    }
  }
  if (!known_path) {
    return Response::empty(404);
  }
  Response reply = Response::empty(405);
  reply.headers.set("allow", allow);
  return reply;
}

}  // namespace web
