/*
 * Pins the exact text given for operating system errors and HTTP statuses, known and unknown.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/sys/http_status.hpp"
#include "lib/sys/os_error.hpp"

namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  // Both the wording and the number 98 are those of Linux.
  EXPECT_EQ(sys::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(sys::os_error_text(boost::system::error_code(ENOENT, boost::system::system_category())),
            "No such file or directory (os error 2)");
}

TEST(StatusDisplay, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(sys::status_display(404), "404 Not Found");
  EXPECT_EQ(sys::status_display(403), "403 Forbidden");
  EXPECT_EQ(sys::status_display(203), "203 Non-Authoritative Information");
  // A code without a standard phrase keeps its number and gets a placeholder, while reason_phrase
  // answers with empty text.
  EXPECT_EQ(sys::status_display(599), "599 <unknown status code>");
  EXPECT_TRUE(sys::reason_phrase(299).empty());
}

}  // namespace
