#include "lib/text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Escape, JsonString) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain \xC3\xA9", "\"plain \xC3\xA9\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\x7F\""},
      // Ill-formed input is decoded lossily first (one U+FFFD per maximal subpart).
      {"a\xE2\x82\x41\xFF",
       "\"a\xEF\xBF\xBD"
       "A\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::json_string(c.bytes), c.json) << testing::PrintToString(c.bytes);
  }
}

TEST(Escape, DebugNotation) {
  struct Case {
    std::string text;
    text::EscapeSet set;
    std::string escaped;
  };
  const text::EscapeSet plain{};
  const text::EscapeSet quotes{.quotes = true};
  const text::EscapeSet unicode{.unicode_controls = true};
  const Case cases[] = {
      {"", plain, ""},
      {"a\nb\rc\td", plain, "a\\nb\\rc\\td"},
      {std::string("\x00\x1b\x7f", 3), plain, "\\u{0}\\u{1b}\\u{7f}"},
      {"say \"hi\" \\", plain, "say \"hi\" \\"},
      {"say \"hi\" \\", quotes, "say \\\"hi\\\" \\\\"},
      // C1 controls, separators and bidirectional controls only when asked for.
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xAE|\xD8\x9C|\xE2\x81\xA6", plain,
       "\xC2\x85|\xE2\x80\xA8|\xE2\x80\xAE|\xD8\x9C|\xE2\x81\xA6"},
      {"\xC2\x85|\xE2\x80\xA8|\xE2\x80\xAE|\xD8\x9C|\xE2\x81\xA6", unicode,
       "\\u{85}|\\u{2028}|\\u{202e}|\\u{61c}|\\u{2066}"},
      // Neighbours of those characters are copied.
      {"\xC2\xA0|\xE2\x80\x8D|\xE2\x80\xAF|\xE2\x81\xAA|\xD8\x9D", unicode,
       "\xC2\xA0|\xE2\x80\x8D|\xE2\x80\xAF|\xE2\x81\xAA|\xD8\x9D"},
      // A cut sequence is no character to escape.
      {"\xE2\x80", unicode, "\xE2\x80"},
      {"\xC2", unicode, "\xC2"},
  };
  for (const Case& c : cases) {
    std::string out;
    text::append_escaped(out, c.text, c.set);
    EXPECT_EQ(out, c.escaped) << testing::PrintToString(c.text);
  }
  // Quoting adds the outer quotes and also escapes quotes and backslashes inside, as the quotes
  // set does.
  EXPECT_EQ(text::debug_quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u{1}\"");
}

TEST(Escape, NextEscapeReportsPositionAndWidth) {
  // By bytes: a at 0, b at 1, U+2028 at 2 to 4, z at 5 and the tab at 6, for a size of 7.
  const std::string s = "ab\xE2\x80\xA8z\t";
  const text::Escape first = text::next_escape(s, 0, {.unicode_controls = true});
  EXPECT_EQ(first.at, 2u);
  EXPECT_EQ(first.width, 3u);
  EXPECT_EQ(first.code, 0x2028u);
  // Resuming at 2 + 3 = 5 steps over the whole character; starting at 2 again would find the same
  // one.
  const text::Escape second = text::next_escape(s, first.at + first.width, {.unicode_controls = true});
  EXPECT_EQ(second.at, 6u);
  EXPECT_EQ(second.short_form, 't');
  // A search from the end finds nothing: the position is then the text's size and the width 0,
  // which no real match has.
  const text::Escape none = text::next_escape(s, 7, {});
  EXPECT_EQ(none.at, s.size());
  EXPECT_EQ(none.width, 0u);
}

}  // namespace
