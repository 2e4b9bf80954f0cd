/*
 * Adapts getenv to EnvReader, returning copies.
 */
#include "http_client/environment.hpp"

#include <cstdlib>

namespace http_client {

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminating null, which a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

}  // namespace http_client
