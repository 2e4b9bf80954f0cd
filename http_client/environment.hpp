// How the client reads the process environment: through a function, so that a caller (a test) can hand it
// a table instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace http_client {

// Reads a variable of the environment: its value, or none when it is not set. (Values are raw bytes.)
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
EnvReader process_env();

}  // namespace http_client
