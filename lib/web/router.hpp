// Exact-path routing: each route is a path, a method, a handler and an optional guard. The router answers
// by itself the requests that no route serves (unknown path, method the path does not serve).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/web/message.hpp"

namespace web {

// Produces the reply to a complete request (body read). The request is owned by the connection and stays
// valid until the returned awaitable completes. Cancellation (the peer went away) arrives as terminal
// cancellation at the handler's next wait.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Runs on the request head (no body yet), after the host check. A reply refuses the request: it is sent as
// it is (CORS headers added) and neither the body nor the handler is touched. None lets the request go on.
using Guard = std::function<std::optional<Response>(const Request&)>;

// Produces the reply to a complete request at once, without waiting for anything (no I/O, no timer, no
// other task). The connection calls it on its own coroutine: there is nothing to cancel, so it needs none
// of the watching a waiting handler gets.
using ImmediateHandler = std::function<Response(Request&)>;

// What the connection does with a request body: read it (bounded by max_body_size) into Request::body for
// the handler, or read it and drop it a piece at a time, whatever its size, for a handler that reads none.
enum class RequestBody : unsigned char { Read, Discard };

struct Route {
  std::string path;
  http::verb method = http::verb::get;
  Handler handler;             // empty for a route added with `add_immediate`
  Guard guard;                 // may be empty
  ImmediateHandler immediate;  // empty for a route added with `add`
  RequestBody body = RequestBody::Read;
};

class Router {
 public:
  // Adds a route after those already added. Paths match exactly (no prefixes, no trailing-slash variants);
  // a GET route also serves HEAD with the same handler.
  Router& add(std::string path, http::verb method, Handler handler, Guard guard = {});
  // The same for a handler that answers at once.
  Router& add_immediate(std::string path, http::verb method, ImmediateHandler handler, Guard guard = {},
                        RequestBody body = RequestBody::Read);

  // The first route whose path equals the request's path and which serves its method; else the router's own
  // reply: 404 with an empty body for a path without a route, 405 with an empty body and "allow" listing the
  // path's methods (comma-separated, registration order, "HEAD" after "GET") for any other method.
  // The pointer stays valid as long as the router and its routes are not changed.
  std::variant<const Route*, Response> find(const Request& request) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace web
