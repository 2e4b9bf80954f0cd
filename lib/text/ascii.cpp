/*
 * Character tests and case folding over plain bytes, independent of the locale. Token checks look
 * each byte up in a table built at compile time; the string functions apply the single-character
 * folding byte by byte.
 */
#include "lib/text/ascii.hpp"

#include <algorithm>
#include <array>

namespace text {

namespace {

constexpr std::array<bool, 256> make_tchar_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c));
  }
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}
constexpr std::array<bool, 256> tchar_table = make_tchar_table();

}  // namespace

bool is_tchar(char c) noexcept {
  // Where char is signed, a byte such as 0x80 would be a negative index without the cast.
  return tchar_table[static_cast<unsigned char>(c)];
}

bool is_token(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = to_ascii_lower(c);
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  // The sizes are compared first because std::equal reads as many characters from b as a holds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_ascii_lower(x) == to_ascii_lower(y);
         });
}

}  // namespace text
