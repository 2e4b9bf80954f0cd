// The host check that runs before anything else on every request: only requests addressed to this machine's
// loopback names are served, so that a web page reaching the service through DNS rebinding gets nothing.
#pragma once

#include <optional>
#include <string_view>

#include "lib/web/message.hpp"

namespace web {

// Fills `host`, `has_host` and `host_header_count` of a request whose headers, target and `http2` flag are
// set. HTTP/2: `authority` is the ":authority" pseudo-header when the request has one; it is then the host,
// else the first "host" header is. HTTP/1.x (`authority` unused): an absolute-form target's authority is the
// host, else the first "host" header is. No host header and no authority leaves `has_host` false.
void record_host(Request& request, std::optional<std::string_view> authority = std::nullopt);

// Whether a request may be served: no host at all is served; else it needs exactly one "host" header at
// most, for HTTP/2 a "host" header equal (ASCII case-insensitively) to ":authority", and a host that,
// after removing one trailing ":" with 1 to 5 digits, is "127.0.0.1", "localhost" or "[::1]" (ASCII
// case-insensitively). Pure: looks at the recorded host fields and headers only.
bool host_allowed(const Request& request);

// The refusal: 403 with {"error":"Host not allowed"} (no CORS headers yet).
Response host_refusal();

}  // namespace web
