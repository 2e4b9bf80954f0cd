// The "prefer" request header (RFC 7240): which preferences a request states.
#pragma once

#include <string_view>

#include "lib/web/message.hpp"

namespace portwick::actions {

// Whether one "prefer" value states the preference `name` (compared case-insensitively). A value is a
// comma-separated list of preferences, each a token, optionally "=" and a value (token or quoted string),
// then optional ";"-separated parameters; blanks may surround every separator and empty list elements are
// skipped. Commas and semicolons inside quoted strings separate nothing. An element that does not begin
// with a token is skipped.
bool states_preference(std::string_view value, std::string_view name);

// Whether any "prefer" header of `headers` states "respond-async".
bool prefers_respond_async(const web::http::fields& headers);

}  // namespace portwick::actions
