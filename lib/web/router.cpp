/*
 * Resolves a request by walking a flat list of routes in registration order, so of two routes with
 * the same path and method the earlier one wins. The same walk gathers the methods of same-path
 * routes that did not match. If the walk ends without a route, that list decides the refusal:
 * empty means 404, otherwise it becomes the "allow" value of a 405.
 */
#include "lib/web/router.hpp"

#include <algorithm>
#include <utility>

namespace web {

Router& Router::add(std::string path, http::verb method, Handler handler, Guard guard) {
  routes_.push_back(Route{std::move(path), method, std::move(handler), std::move(guard), {}});
  return *this;
}

Router& Router::add_immediate(std::string path, http::verb method, ImmediateHandler handler, Guard guard,
                              RequestBody body) {
  routes_.push_back(Route{std::move(path), method, {}, std::move(guard), std::move(handler), body});
  return *this;
}

std::variant<const Route*, Response> Router::find(const Request& request) const {
  const http::verb wanted = request.method == http::verb::head ? http::verb::get : request.method;
  std::vector<http::verb> served;
  for (const Route& route : routes_) {
    if (route.path != request.path) {
      continue;
    }
    // An unknown method token must not match a route registered with verb::unknown by accident.
    if (route.method == wanted && wanted != http::verb::unknown) {
      return &route;
    }
    if (std::find(served.begin(), served.end(), route.method) == served.end()) {
      served.push_back(route.method);
    }
  }
  if (served.empty()) {
    return Response::empty(404);
  }
  // With routes for GET and PUT on the path, a POST gets "GET,HEAD,PUT"; the duplicate check above
  // keeps a method registered twice from being listed twice.
  std::string allow;
  for (const http::verb method : served) {
    if (!allow.empty()) {
      allow += ',';
    }
    allow += http::to_string(method);
    if (method == http::verb::get) {
      allow += ",HEAD";
    }
  }
  Response reply = Response::empty(405);
  reply.headers.set("allow", allow);
  return reply;
}

}  // namespace web
