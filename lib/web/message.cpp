#include "lib/web/message.hpp"

#include <utility>

namespace web {

Response Response::json(unsigned status, std::string body) {
  Response reply{status, {}, std::move(body)};
  reply.headers.set("content-type", "application/json");
  return reply;
}

Response Response::text(unsigned status, std::string body) {
  Response reply{status, {}, std::move(body)};
  reply.headers.set("content-type", "text/plain; charset=utf-8");
  return reply;
}

Response Response::empty(unsigned status) {
  return Response{status, {}, {}};
}

}  // namespace web
