#include "lib/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* what;
  std::string bytes;
  std::string decoded;
};

// Expected results follow the standard's rule: a maximal subpart is the longest start of a sequence that
// the table of well-formed byte sequences allows, or a single byte that starts none; each becomes one U+FFFD
// and decoding resumes at the byte after it.
std::vector<LossyCase> lossy_cases() {
  return {
      {"empty", "", ""},
      {"ASCII", "plain text\n", "plain text\n"},
      {"every length", "\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"bounds of the table",
       std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 20),
       std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 20)},
      // The example the Unicode standard gives for U+FFFD substitution of maximal subparts.
      {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      // F0 needs 90..BF next: F0 alone is the maximal subpart, and each 80 stands alone.
      {"F0 80 80 41", "\xF0\x80\x80\x41", R + R + R + "A"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"never a lead: C0 C1 F5..FF", "\xC0\xC1\xF5\xF8\xFC\xFE\xFF", R + R + R + R + R + R + R},
      {"overlong two bytes", "\xC0\xAF", R + R},
      {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate D800", "\xED\xA0\x80", R + R + R},
      {"surrogate DFFF", "\xED\xBF\xBF", R + R + R},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated two-byte at end", "a\xC3", "a" + R},
      {"truncated three-byte at end", "\xE2\x9C", R},
      {"truncated four-byte at end", "\xF0\x9F\x98", R},
      {"truncated three-byte before ASCII", "\xE2\x82\x41", R + "A"},
      {"truncated four-byte before ASCII", "\xF0\x9F\x98\x41", R + "A"},
      {"truncated then a whole sequence", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"lead after a lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
      {"four-byte cut by a continuation out of range", "\xF4\x8F\xC0", R + R},
  };
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  for (const LossyCase& c : lossy_cases()) {
    EXPECT_EQ(text::utf8_lossy(c.bytes), c.decoded) << c.what;
    std::string appended = "<";
    text::append_utf8_lossy(appended, c.bytes);
    EXPECT_EQ(appended, "<" + c.decoded) << c.what;
    EXPECT_TRUE(text::is_valid_utf8(text::utf8_lossy(c.bytes))) << c.what;
    // Only text that decodes to itself is well-formed.
    EXPECT_EQ(text::is_valid_utf8(c.bytes), c.decoded == c.bytes) << c.what;
  }
}

TEST(Utf8, ValidSequenceLength) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 1},
      {"\xC3\xA9z", 2},
      {"\xE2\x9C\x93", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},
      {"\x80", 0},
      {"\xE0\x9F\x80", 0},
      {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0},
      {"\xF0\x9F\x98", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::valid_sequence_length(c.bytes), c.length) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, CutLengthStepsBackToASequenceStart) {
  const std::string s = "ab\xE2\x9C\x93z";  // a b [3 bytes] z
  EXPECT_EQ(text::utf8_cut_length(s, 100), s.size());
  EXPECT_EQ(text::utf8_cut_length(s, s.size()), s.size());
  EXPECT_EQ(text::utf8_cut_length(s, 2), 2u);
  EXPECT_EQ(text::utf8_cut_length(s, 3), 2u);
  EXPECT_EQ(text::utf8_cut_length(s, 4), 2u);
  EXPECT_EQ(text::utf8_cut_length(s, 5), 5u);
  // Ill-formed text: at most three continuation bytes are stepped over.
  const std::string runs = "a\x80\x80\x80\x80\x80";
  EXPECT_EQ(text::utf8_cut_length(runs, 5), 2u);
}

}  // namespace
