// What a download needs to ask for the rest of a body after its connection broke: the validator that makes
// the second request conditional (If-Range), and the check that a 206 reply carries exactly the rest.
// Pure functions of the replies' headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/headers.hpp"

namespace portwick::file {

// The value for "If-Range" that a reply's headers allow, or none when the body cannot be resumed: the reply
// must offer byte ranges ("accept-ranges: bytes") and name a strong validator, its entity tag when it has
// one and it is not weak, else a Last-Modified that RFC 9110 (8.8.2.2) lets a client treat as strong (an
// IMF-fixdate at least 60 seconds before the reply's Date). A weak or malformed entity tag is not replaced
// by the date.
std::optional<std::string> if_range_validator(const http_client::HeaderMap& headers);

// Whether a 206 reply's headers carry one range, from byte `from` to the end of a body of `total` bytes
// ("content-range: bytes FROM-(TOTAL-1)/TOTAL"), with that announced length if it announces one.
bool is_rest_of(const http_client::HeaderMap& headers, std::uint64_t from, std::uint64_t total);

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), or none.
std::optional<std::int64_t> parse_imf_fixdate(std::string_view text);

}  // namespace portwick::file
