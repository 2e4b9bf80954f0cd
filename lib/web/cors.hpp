// The cross-origin policy of every reply: a fixed list of browser origins that may read replies, methods
// GET and POST, any request header. It never refuses a request by itself.
#pragma once

#include <boost/system/result.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/message.hpp"

namespace web {

class CorsPolicy {
 public:
  // A policy allowing exactly these origins (compared byte for byte with the request's "origin").
  // Fails with a description of the first origin that is not a valid header value (only visible ASCII,
  // space and horizontal tab, not empty, no leading or trailing blank); the service treats that as fatal.
  static boost::system::result<CorsPolicy, std::string> create(std::span<const std::string_view> origins);

  // Adds the headers every reply carries: "vary" naming origin, access-control-request-method and
  // access-control-request-headers; "access-control-allow-origin" with the request's origin when it is an
  // allowed one. Replaces any such headers already in `reply`.
  void decorate(const Request& request, Response& reply) const;

  // The reply to any OPTIONS request (a preflight, whatever its path): 200, empty body,
  // "access-control-allow-methods: GET,POST", "access-control-allow-headers: *,authorization", plus the
  // headers of `decorate`.
  Response preflight(const Request& request) const;

 private:
  std::vector<std::string> origins_;
};

}  // namespace web
