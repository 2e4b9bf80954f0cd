/*
 * Settles which text counts as a request's host and compares it with a short list of loopback
 * names. `record_host` runs first and stores the host and the number of "host" headers in the
 * request; `host_allowed` then judges from those fields and the headers. `host_refusal` builds the
 * reply for a request that fails.
 */
#include "lib/web/host_check.hpp"

#include <array>
#include <cstddef>

#include "lib/text/ascii.hpp"

namespace web {

namespace {

constexpr std::array<std::string_view, 3> loopback_names = {"127.0.0.1", "localhost", "[::1]"};

// The authority of an absolute-form target ("http://localhost:8080/x" gives "localhost:8080"); none for
// the other forms.
std::optional<std::string_view> target_authority(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0 || target.front() == '/') {
    return std::nullopt;
  }
  for (char c : target.substr(0, colon)) {
    const bool scheme_char =
        text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
    if (!scheme_char) {
      return std::nullopt;
    }
  }
  std::string_view rest = target.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The host without one trailing ":" followed by 1 to 5 digits.
std::string_view without_port(std::string_view host) {
  // The last colon is taken because an IPv6 host has several: "[::1]:8080" gives "[::1]", while a
  // bare "[::1]" stays whole since "1]" is not all digits.
  const std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) {
    return host;
  }
  const std::string_view digits = host.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) {
    return host;
  }
  for (char c : digits) {
    if (!text::is_ascii_digit(c)) {
      return host;
    }
  }
  return host.substr(0, colon);
}

}  // namespace

void record_host(Request& request, std::optional<std::string_view> authority) {
  request.host_header_count = static_cast<int>(request.headers.count("host"));
  // Before HTTP/2 the caller's `authority` is overwritten, even by none, so the "host" header
  // decides for an origin-form target.
  if (!request.http2) {
    authority = target_authority(request.target);
  }
  if (authority) {
    request.host = std::string(*authority);
    request.has_host = true;
    return;
  }
  const auto header = request.headers.find("host");
  request.has_host = header != request.headers.end();
  request.host = request.has_host ? std::string(header->value()) : std::string();
}

bool host_allowed(const Request& request) {
  if (request.host_header_count > 1) {
    return false;
  }
  if (!request.has_host) {
    return true;
  }
  if (request.http2 && request.host_header_count == 1 &&
      !text::iequals(request.headers["host"], request.host)) {
    return false;
  }
  const std::string_view host = without_port(request.host);
  for (std::string_view name : loopback_names) {
    if (text::iequals(host, name)) {
      return true;
    }
  }
  return false;
}

Response host_refusal() {
  return Response::json(403, R"({"error":"Host not allowed"})");
}

}  // namespace web
