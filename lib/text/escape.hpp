// The escaped forms of text that the program writes: inside JSON strings, and in the debug notation of
// log lines and error descriptions ("\n", "\u{1b}").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// ---- JSON ----

// Appends well-formed UTF-8 as the body of a JSON string (without the quotation marks): quotation mark and
// backslash escaped, \b \f \n \r \t in their short forms, other control characters below U+0020 as \u00XX
// (lower-case hex). Everything else is copied as it is.
void append_json_escaped(std::string& out, std::string_view utf8);

// Appends any bytes as a JSON string with its quotation marks: decoded lossily (see utf8.hpp), then escaped
// as above, so that the result is always well-formed.
void append_json_string(std::string& out, std::string_view bytes);
std::string json_string(std::string_view bytes);

// ---- debug notation ----

// Which characters the debug notation escapes besides the C0 controls and DEL, which it always escapes
// (\n \r \t in their short forms, the others as \u{hex}).
struct EscapeSet {
  // The quotation mark and the backslash, as \" and \\ (inside a quoted text).
  bool quotes = false;
  // The C1 controls (U+0080 to U+009F), the characters that end a line (U+2028, U+2029) and those that
  // reorder the text shown after them (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), all
  // as \u{hex}, when they are well-formed UTF-8.
  bool unicode_controls = false;
};

// One character that the debug notation writes escaped.
struct Escape {
  std::size_t at = 0;     // where it starts; the text's size when there is none
  std::size_t width = 0;  // how many bytes it takes
  char short_form = 0;    // the letter after the backslash ('n', 'r', 't', '"', '\\'), or 0
  char32_t code = 0;      // the code point written as \u{hex} when there is no short form
};

// The first character at or after `from` that `set` escapes.
Escape next_escape(std::string_view text, std::size_t from, EscapeSet set) noexcept;

// Appends the text in the debug notation (no quotation marks added).
void append_escaped(std::string& out, std::string_view text, EscapeSet set);

// The text between quotation marks, quotes and controls escaped: the debug form of a string.
std::string debug_quoted(std::string_view text);

}  // namespace text
