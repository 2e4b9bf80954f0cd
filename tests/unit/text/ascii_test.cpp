/*
 * Pins the character classes, token check and case folding that work on ASCII alone, whatever the
 * locale. Bytes of UTF-8 sequences belong to no class tested here and are never folded. Most cases
 * sit on the edge of a range, where an off-by-one would show.
 */
#include "lib/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, TokenCharactersAreExactlyThoseOfHttp) {
  const std::string tchar_specials = "!#$%&'*+-.^_`|~";
  // An int counter can reach 256 and end the loop. Where char is signed, values from 128 up turn
  // negative in the cast, so those are tried too.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool expected = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c != 0 && tchar_specials.find(ch) != std::string::npos);
    EXPECT_EQ(text::is_tchar(ch), expected) << c;
  }
}

TEST(Ascii, Tokens) {
  EXPECT_TRUE(text::is_token("Content-Type"));
  EXPECT_TRUE(text::is_token("x!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(text::is_token(""));
  EXPECT_FALSE(text::is_token("a b"));
  EXPECT_FALSE(text::is_token("a:b"));
  EXPECT_FALSE(text::is_token("caf\xC3\xA9"));
  // The explicit length keeps the NUL inside the string; without it the text would end at "a",
  // which is a token.
  EXPECT_FALSE(text::is_token(std::string("a\0b", 3)));
}

TEST(Ascii, CaseFoldingTouchesOnlyAsciiLetters) {
  EXPECT_EQ(text::to_ascii_lower("Hello-WORLD_09 \xC3\x89"), "hello-world_09 \xC3\x89");
  EXPECT_EQ(text::to_ascii_lower('@'), '@');
  EXPECT_EQ(text::to_ascii_lower('['), '[');
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Chunked", "chunked", true},
      {"CHUNKED", "chunked", true},
      {"chunked", "chunke", false},
      {"chunked ", "chunked", false},
      // '@' and '`' sit just before 'A' and 'a', '[' and '{' just after 'Z' and 'z': no folding between them.
      {"@", "`", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    // Each pair is compared both ways round, so the shorter text is met on either side.
    EXPECT_EQ(text::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Ascii, Classes) {
  EXPECT_EQ(text::hex_value('0'), 0);
  EXPECT_EQ(text::hex_value('9'), 9);
  EXPECT_EQ(text::hex_value('a'), 10);
  EXPECT_EQ(text::hex_value('F'), 15);
  EXPECT_EQ(text::hex_value('g'), -1);
  // '/' comes just before '0', as 'g' comes just after 'f'.
  EXPECT_EQ(text::hex_value('/'), -1);
  EXPECT_TRUE(text::is_ascii_hex_digit('B'));
  EXPECT_FALSE(text::is_ascii_hex_digit('G'));
  EXPECT_TRUE(text::is_ows(' '));
  EXPECT_TRUE(text::is_ows('\t'));
  EXPECT_FALSE(text::is_ows('\n'));
  EXPECT_FALSE(text::is_ascii_alpha('\xC3'));
}

}  // namespace
