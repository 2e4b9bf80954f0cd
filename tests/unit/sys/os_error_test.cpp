/*
 * Checks that os_error_text() puts the system's description before the number, for an errno value
 * and a Boost error_code alike.
 */
#include "lib/sys/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(sys::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(sys::os_error_text(boost::system::error_code(ENOENT, boost::system::system_category())),
            "No such file or directory (os error 2)");
}

}  // namespace
