#include "lib/text/position.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Position, LineAndColumnFromOne) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::size_t line;
    std::size_t column;
  };
  const Case cases[] = {
      {"", 0, 1, 1},          {"", 5, 1, 1},         {"abc", 0, 1, 1},
      {"abc", 2, 1, 3},       {"abc", 3, 1, 4},  // one past the end
      {"abc", 99, 1, 4},                         // beyond the end counts as the end
      {"ab\ncd", 2, 1, 3},                       // the line feed itself is on its line
      {"ab\ncd", 3, 2, 1},    {"ab\n\ncd", 4, 3, 1}, {"ab\r\ncd", 4, 2, 1},  // only line feeds end lines
      {"\xC3\xA9x", 2, 1, 3},                                                // columns count bytes
  };
  for (const Case& c : cases) {
    const text::LineColumn at = text::line_column(c.text, c.offset);
    EXPECT_EQ(at.line, c.line) << testing::PrintToString(c.text) << " @" << c.offset;
    EXPECT_EQ(at.column, c.column) << testing::PrintToString(c.text) << " @" << c.offset;
  }
  EXPECT_EQ(text::at_line_column("{\n  x", 4), " at line 2 column 3");
}

}  // namespace
