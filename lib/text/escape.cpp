/*
 * Writes text in two escaped notations, both of which copy unescaped runs whole and append to the
 * caller's string. The JSON side repairs ill-formed UTF-8 before escaping it. The debug side is
 * built on next_escape, which only locates and describes the next character to escape;
 * append_escaped loops over it and does the writing.
 */
#include "lib/text/escape.hpp"

#include "lib/text/utf8.hpp"

namespace text {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The code point of a line-ending or bidirectional control character at the start of `s`, or 0.
char32_t line_or_bidi_control(std::string_view s) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // D8 9C is the two-byte UTF-8 form of U+061C. It is tested before the length check below, which
  // turns away anything shorter than three bytes.
  if (s.size() >= 2 && at(0) == 0xD8 && at(1) == 0x9C) {
    return 0x061C;
  }
  if (s.size() < 3 || at(0) != 0xE2) {
    return 0;
  }
  if (at(1) == 0x80 && (at(2) == 0x8E || at(2) == 0x8F || (at(2) >= 0xA8 && at(2) <= 0xAE))) {
    // The last byte carries the low six bits: E2 80 AE gives 0x2000 + 0x2E, which is U+202E.
    return 0x2000 + (at(2) - 0x80);
  }
  if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) {
    // The second byte 81 adds 0x40 to the base: E2 81 A6 gives 0x2040 + 0x26, which is U+2066.
    return 0x2040 + (at(2) - 0x80);
  }
  return 0;
}

void append_hex_escape(std::string& out, char32_t code) {
  char digits[8];
  std::size_t n = 0;
  do {
    digits[n++] = hex_digits[code & 0xF];
    code >>= 4;
  } while (code != 0);
  out += "\\u{";
  while (n > 0) {
    out += digits[--n];
  }
  out += '}';
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view utf8) {
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // c is unsigned, so the bytes of multi-byte sequences, all 0x80 or above, pass through here
    // unescaped.
    if (c >= 0x20 && c != '"' && c != '\\') {
      continue;
    }
    out.append(utf8.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += hex_digits[c >> 4];
        out += hex_digits[c & 0xF];
        break;
    }
  }
  out.append(utf8.substr(run));
}

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  if (is_valid_utf8(bytes)) {
    append_json_escaped(out, bytes);
  } else {
    append_json_escaped(out, utf8_lossy(bytes));
  }
  out += '"';
}

std::string json_string(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  append_json_string(out, bytes);
  return out;
}

Escape next_escape(std::string_view text, std::size_t from, EscapeSet set) noexcept {
  for (std::size_t i = from; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n':
        return {i, 1, 'n', 0};
      case '\r':
        return {i, 1, 'r', 0};
      case '\t':
        return {i, 1, 't', 0};
      case '"':
      case '\\':
        if (set.quotes) {
          return {i, 1, static_cast<char>(c), 0};
        }
        // Moves on to the next byte of the text; a break would only leave the switch.
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      return {i, 1, 0, c};
    }
    if (!set.unicode_controls) {
      continue;
    }
    if (c == 0xC2 && i + 1 < text.size()) {
      // The two-byte form of U+0080 to U+009F, whose second byte is the code point itself.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        // C2 9B, for example, is reported as two bytes wide with code U+009B.
        return {i, 2, 0, next};
      }
    } else if (c == 0xD8 || c == 0xE2) {
      const char32_t code = line_or_bidi_control(text.substr(i));
      if (code != 0) {
        // The width counts source bytes, so that the caller can step over the whole sequence.
        return {i, code == 0x061C ? std::size_t{2} : std::size_t{3}, 0, code};
      }
    }
  }
  // Width 0 tells the caller that nothing is left to escape.
  return {text.size(), 0, 0, 0};
}

void append_escaped(std::string& out, std::string_view text, EscapeSet set) {
  std::size_t run = 0;
  while (run < text.size()) {
    const Escape e = next_escape(text, run, set);
    out.append(text.data() + run, e.at - run);
    // The append above has already copied the rest of the text, since e.at is then its size.
    if (e.width == 0) {
      break;
    }
    if (e.short_form != 0) {
      out += '\\';
      out += e.short_form;
    } else {
      append_hex_escape(out, e.code);
    }
    run = e.at + e.width;
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, EscapeSet{.quotes = true});
  out += '"';
  return out;
}

}  // namespace text
