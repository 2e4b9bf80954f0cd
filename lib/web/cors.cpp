/*
 * Grants cross-origin access by exact match against a list checked at creation; preflight replies
 * pass through the same decoration, so both follow one rule.
 */
#include "lib/web/cors.hpp"

#include <algorithm>

namespace web {

namespace {

constexpr std::string_view vary_value =
    "origin, access-control-request-method, access-control-request-headers";

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// A value that can travel as a header field value unchanged.
bool is_header_value(std::string_view value) {
  if (value.empty() || is_blank(value.front()) || is_blank(value.back())) {
    return false;
  }
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

}  // namespace

boost::system::result<CorsPolicy, std::string> CorsPolicy::create(std::span<const std::string_view> origins) {
  CorsPolicy policy;
  for (std::string_view origin : origins) {
    if (!is_header_value(origin)) {
      return "allowed origin is not a valid header value: \"" + std::string(origin) + "\"";
    }
    policy.origins_.emplace_back(origin);
  }
  return policy;
}

void CorsPolicy::decorate(const Request& request, Response& reply) const {
  // Set before the early return, since a cache must also tell replies to requests without an
  // origin apart.
  reply.headers.set("vary", vary_value);
  // A value set earlier must not outlive a refusal.
  reply.headers.erase("access-control-allow-origin");
  const auto origin = request.headers.find("origin");
  if (origin == request.headers.end()) {
    return;
  }
  const std::string_view value = origin->value();
  // Compared byte for byte: a listed "*" matches only a literal "*", not every origin.
  if (std::find(origins_.begin(), origins_.end(), value) != origins_.end()) {
    reply.headers.set("access-control-allow-origin", value);
  }
}

Response CorsPolicy::preflight(const Request& request) const {
  // An unlisted origin also gets 200, only without the allow-origin header.
  Response reply = Response::empty(200);
  reply.headers.set("access-control-allow-methods", "GET,POST");
  // In browsers the wildcard does not cover authorization, so it is named.
  reply.headers.set("access-control-allow-headers", "*,authorization");
  decorate(request, reply);
  return reply;
}

}  // namespace web
