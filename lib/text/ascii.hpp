// ASCII character classes, the HTTP token characters and ASCII case folding. Bytes of 0x80 and above
// belong to no class and are never folded.
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr bool is_ascii_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (is_ascii_digit(c)) {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
constexpr char to_ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A token character of HTTP (RFC 9110 tchar): letters, digits and !#$%&'*+-.^_`|~.
bool is_tchar(char c) noexcept;
// A non-empty run of token characters.
bool is_token(std::string_view s) noexcept;
// Optional white space of HTTP: space or horizontal tab.
constexpr bool is_ows(char c) noexcept {
  return c == ' ' || c == '\t';
}

// The text with A-Z changed to a-z.
std::string to_ascii_lower(std::string_view s);
// Equal once A-Z are folded to a-z on both sides.
bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace text
