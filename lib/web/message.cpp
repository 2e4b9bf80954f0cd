/*
 * Builds replies by moving the body in and setting at most one header, and cuts a path out of a
 * request target by searching, with no decoding.
 */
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

std::string target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
      return std::string(target);
    }
    const std::size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') {
      return "/";
    }
    target.remove_prefix(path_start);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

}  // namespace web
