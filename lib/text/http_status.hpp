// The one table of HTTP status codes and their standard reason phrases (RFC 9110 and the IANA registry)
// used by the whole program: by the server's reply heads (lib/web) and the client's errors (http_client),
// which share no library above this leaf.
#pragma once

#include <string>
#include <string_view>

namespace text {

// The reason phrase of a code, or an empty view for a code without one.
std::string_view reason_phrase(unsigned code);

// The code as three digits, a space and its reason phrase, or "<unknown status code>" in place of the
// phrase: "404 Not Found", "599 <unknown status code>".
std::string status_display(unsigned code);

}  // namespace text
