// The pool for blocking work of a test program: made before its first test, joined after its last. A test
// program whose tests run file work, name resolution or trust-anchor loads registers it once:
//   [[maybe_unused]] const auto* const blocking_pool = test_support::register_blocking_pool();
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "lib/sys/blocking.hpp"

namespace test_support {

class BlockingPoolEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { pool_.emplace(); }
  void TearDown() override { pool_.reset(); }

 private:
  std::optional<sys::BlockingPool> pool_;
};

inline ::testing::Environment* register_blocking_pool() {
  return ::testing::AddGlobalTestEnvironment(new BlockingPoolEnvironment());
}

}  // namespace test_support
