/*
 * Takes a request through screening on its head, then through either the waiting or the immediate
 * way of running its handler. Each stage looks the route up afresh instead of receiving it from
 * the stage before, so the request's method and path must stay unchanged between the calls.
 * Replies from the router, a guard or a handler pass through `finish` once before they are
 * returned; a preflight reply is returned just as the CORS policy built it.
 */
#include "lib/web/service.hpp"

#include <exception>
#include <utility>

#include "lib/web/host_check.hpp"

namespace web {

Service::Service(Router router, CorsPolicy cors) : router_(std::move(router)), cors_(std::move(cors)) {}

std::optional<Response> Service::screen(const Request& head) const {
  if (!host_allowed(head)) {
    Response reply = host_refusal();
    finish(head, reply);
    return reply;
  }
  // Answered before the route lookup, so OPTIONS on a path without a route does not end in 404
  // here.
  if (head.method == http::verb::options) {
    return cors_.preflight(head);
  }
  auto found = router_.find(head);
  if (auto* reply = std::get_if<Response>(&found)) {
    finish(head, *reply);
    return std::move(*reply);
  }
  const Route& route = *std::get<const Route*>(found);
  if (route.guard) {
    if (std::optional<Response> refusal = route.guard(head)) {
      finish(head, *refusal);
      return refusal;
    }
  }
  return std::nullopt;
}

bool Service::discards_body(const Request& head) const {
  auto found = router_.find(head);
  const Route* const* route = std::get_if<const Route*>(&found);
  return route != nullptr && (*route)->body == RequestBody::Discard;
}

boost::asio::awaitable<Response> Service::handle(Request& request) const {
  auto found = router_.find(request);
  // A request that `screen` let through always finds its route; answer the router's reply otherwise.
  if (auto* reply = std::get_if<Response>(&found)) {
    finish(request, *reply);
    co_return std::move(*reply);
  }
  const Route& route = *std::get<const Route*>(found);
  Response reply;
  if (route.immediate) {
    reply = route.immediate(request);
  } else {
    reply = co_await route.handler(request);
  }
  finish(request, reply);
  co_return reply;
}

std::optional<Response> Service::handle_now(Request& request, const FaultReport& report) const {
  auto found = router_.find(request);
  if (auto* reply = std::get_if<Response>(&found)) {
    finish(request, *reply);
    return std::move(*reply);
  }
  const Route& route = *std::get<const Route*>(found);
  // Returning before the handler runs leaves the request untouched, so the caller can still pass
  // the same request to `handle`.
  if (!route.immediate) {
    return std::nullopt;
  }
  Response reply;
  try {
    reply = route.immediate(request);
  } catch (...) {
    // The exception is captured inside the catch block because std::current_exception gives null
    // once the handler is left. The 500 then falls through to `finish` like a normal reply.
    report_fault(report, handler_label(request), std::current_exception());
    reply = Response::empty(500);
  }
  finish(request, reply);
  return reply;
}

void Service::finish(const Request& request, Response& reply) const {
  cors_.decorate(request, reply);
}

Response body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace web
