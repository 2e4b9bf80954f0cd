// The current user's home directory: the "HOME" variable when set and not empty, else the entry of the
// current user id in the user database when not empty; none when neither gives a valid UTF-8 text.
// Looked up afresh on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sys {

std::optional<std::string> home_dir();

}  // namespace sys
