// The request pipeline in front of the handlers, shared by every connection of either protocol:
// host check, CORS preflight, route lookup, route guard, then (after the connection read the body) the
// handler, with the CORS headers added to every reply.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "lib/web/cors.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/message.hpp"
#include "lib/web/router.hpp"

namespace web {

// Largest request body a connection reads (2 MiB). A longer body gets `body_too_large()`.
inline constexpr std::size_t max_body_size = 2 * 1024 * 1024;

class Service {
 public:
  Service(Router router, CorsPolicy cors);

  // First stage, on the request head alone (the body not read yet): the complete reply, CORS headers
  // included, when the request is answered without its body and without a handler (host refused,
  // OPTIONS, 404, 405, refused by the route's guard); none when the connection should read the body and
  // call `handle`.
  std::optional<Response> screen(const Request& head) const;

  // Whether the connection drops the body of a request that `screen` let through instead of reading it
  // into the request (its route reads none); such a body has no size limit.
  bool discards_body(const Request& head) const;

  // Second stage, for a request that `screen` let through, body read: runs the route's handler and returns
  // its reply with the CORS headers. HEAD runs the GET handler: the connection sends the reply's status and
  // headers with "content-length" of its body, and no body. Exceptions from the handler propagate.
  boost::asio::awaitable<Response> handle(Request& request) const;

  // The same at once, for a request whose route answers without waiting (an immediate handler, or the
  // router's own reply); none when the route's handler waits and the connection must run `handle`. A
  // handler that throws gets 500, as `handle`'s caller gives it, and its fault goes to `report`.
  std::optional<Response> handle_now(Request& request, const FaultReport& report = {}) const;

  // Adds the CORS headers to a reply the connection made itself (413, 400, 431, 500).
  void finish(const Request& request, Response& reply) const;

 private:
  Router router_;
  CorsPolicy cors_;
};

// 413 with the text "Failed to buffer the request body: length limit exceeded".
Response body_too_large();

}  // namespace web
