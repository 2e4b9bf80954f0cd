// The one table of HTTP status codes and their standard reason phrases (RFC 9110 and the IANA registry)
// used by the whole program.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// The reason phrase of a code, or an empty view for a code without one.
std::string_view reason_phrase(unsigned code);

// The code as three digits, a space and its reason phrase, or "<unknown status code>" in place of the
// phrase: "404 Not Found", "599 <unknown status code>".
std::string status_display(unsigned code);

}  // namespace sys
