// An environment variable set (or removed) for a scope, given back its earlier value or absence when the
// scope ends.
#pragma once

#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // `value` null: the variable is removed for the scope.
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace test_support
