/*
 * Checks the text renewal_warning() gives for an expiry time, or nullopt while renewal is not yet
 * due. The current time is passed in as a constant, so the dates in the expected messages stay the
 * same on each run.
 */
#include "src/server/tls_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using portwick::server::renewal_warning;

// 2027-01-05T00:00:00Z
constexpr std::chrono::system_clock::time_point kNow{std::chrono::seconds(1799107200)};

TEST(RenewalWarning, AskedForInTheLastThirtyDaysAndOnceExpired) {
  struct Case {
    std::chrono::system_clock::duration left;
    std::optional<std::string> expected;
  };
  // Thirty days exactly already warns; one second more does not. Days left are rounded down, so
  // 36h reads as 1 day and 1h as 0 days, and with 0s left the certificate counts as expired.
  const Case cases[] = {
      {800 * 24h, std::nullopt},
      {30 * 24h + 1s, std::nullopt},
      {30 * 24h,
       "TLS certificate expires on 2027-02-04 (30 days left): run tessamoor-trust install to renew it"},
      {36h, "TLS certificate expires on 2027-01-06 (1 day left): run tessamoor-trust install to renew it"},
      {1h, "TLS certificate expires on 2027-01-05 (0 days left): run tessamoor-trust install to renew it"},
      {0s, "TLS certificate expired on 2027-01-05: run tessamoor-trust install to renew it"},
      {-400 * 24h, "TLS certificate expired on 2025-12-01: run tessamoor-trust install to renew it"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renewal_warning(kNow + c.left, kNow), c.expected)
        << std::chrono::duration_cast<std::chrono::hours>(c.left).count() << " h left";
  }
}

}  // namespace
