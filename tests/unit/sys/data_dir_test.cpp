/*
 * Checks the folder sys::data_dir() derives from XDG_DATA_HOME and HOME. The test changes the
 * environment of the whole process, so it saves both variables first and puts them back after the
 * cases.
 */
#include "lib/sys/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

// The data folder follows XDG_DATA_HOME only when it is absolute, else lives under the home directory.
TEST(DataDir, XdgWhenAbsoluteElseUnderHome) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/tessamoor"},
      {nullptr, "/home/u", "/home/u/.local/share/tessamoor"},
      {"relative/data", "/home/u", "/home/u/.local/share/tessamoor"},
      {"", "/home/u", "/home/u/.local/share/tessamoor"},
  };
  const char* saved_xdg = std::getenv("XDG_DATA_HOME");
  // Copied because a later setenv() or unsetenv() may invalidate the pointer from getenv();
  // afterwards the pointer only tells whether the variable was set.
  const std::string saved_xdg_text = saved_xdg ? saved_xdg : "";
  const char* saved_home = std::getenv("HOME");
  const std::string saved_home_text = saved_home ? saved_home : "";
  for (const Case& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_DATA_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ::setenv("HOME", c.home, 1);
    // EXPECT rather than ASSERT: a failed case must not return before the environment is restored
    // below.
    EXPECT_EQ(sys::data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
  if (saved_xdg) {
    ::setenv("XDG_DATA_HOME", saved_xdg_text.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  if (saved_home) {
    ::setenv("HOME", saved_home_text.c_str(), 1);
  }
}
