#include "lib/text/http_status.hpp"

#include <gtest/gtest.h>

namespace {

TEST(StatusDisplay, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(text::status_display(404), "404 Not Found");
  EXPECT_EQ(text::status_display(403), "403 Forbidden");
  EXPECT_EQ(text::status_display(203), "203 Non-Authoritative Information");
  EXPECT_EQ(text::status_display(599), "599 <unknown status code>");
  EXPECT_TRUE(text::reason_phrase(299).empty());
  // Three digits at least, as a status line writes them.
  EXPECT_EQ(text::status_display(42), "042 <unknown status code>");
}

}  // namespace
