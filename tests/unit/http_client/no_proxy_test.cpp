#include "http_client/no_proxy.hpp"

#include <gtest/gtest.h>

#include "tests/unit/http_client/env_table.hpp"

namespace http_client {
namespace {

using test_support::env_table;

TEST(NoProxy, Exclusions) {
  struct Case {
    const char* list;
    const char* host;
    bool excluded;
  };
  const Case cases[] = {
      {"vestrel.com", "vestrel.com", true},
      {"vestrel.com", "files.vestrel.com", true},
      {"vestrel.com", "notvestrel.com", false},
      {".vestrel.com", "vestrel.com", true},
      {".vestrel.com", "files.vestrel.com", true},
      {"*.vestrel.com", "files.vestrel.com", false},
      {"*.vestrel.com", "vestrel.com", false},
      {"*", "anything.test", true},
      {"*", "10.1.2.3", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"::1", "[::1]", true},
      {"::1", "127.0.0.1", false},
      {"fd00::/8", "[fd12::1]", true},
      {"127.0.0.1", "[::ffff:127.0.0.1]", false},
      {"VESTREL.COM", "vestrel.com", false},
      {"other.test, vestrel.dev ,x", "cdn.vestrel.dev", true},
      {"1.2.3.4/40", "1.2.3.4/40", true},  // an invalid network is a domain entry
      {"localhost", "localhost", true},
  };
  for (const auto& c : cases) {
    const auto list = NoProxy::from_string(c.list);
    ASSERT_TRUE(list) << c.list;
    EXPECT_EQ(list->contains(c.host), c.excluded) << c.list << " / " << c.host;
  }
  EXPECT_FALSE(NoProxy::from_string(""));
}

TEST(NoProxy, FromEnvironment) {
  EXPECT_TRUE(NoProxy::from_env(env_table({{"NO_PROXY", "a.test"}}))->contains("a.test"));
  EXPECT_TRUE(NoProxy::from_env(env_table({{"no_proxy", "b.test"}}))->contains("b.test"));
  // Upper case wins, and an empty value counts as set.
  EXPECT_FALSE(
      NoProxy::from_env(env_table({{"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}}))->contains("b.test"));
  EXPECT_FALSE(NoProxy::from_env(env_table({{"NO_PROXY", ""}, {"no_proxy", "b.test"}})));
  EXPECT_FALSE(NoProxy::from_env(env_table({})));
}

}  // namespace
}  // namespace http_client
