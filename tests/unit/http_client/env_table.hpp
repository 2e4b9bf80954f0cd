// An environment for the client's readers of it, made from a table instead of the process's.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/environment.hpp"

namespace test_support {

using EnvTable = std::map<std::string, std::string, std::less<>>;

// A reader that answers from the table: a name it lacks is unset.
inline http_client::EnvReader env_table(EnvTable env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

}  // namespace test_support
