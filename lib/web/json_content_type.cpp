/*
 * Walks a content-type value once from left to right, then judges the type and subtype it picked
 * up. The scanner's methods share one position and move it past what they match, so the order of
 * calls spells out the grammar. Tokens are views into the caller's text, not copies.
 */
#include "lib/web/json_content_type.hpp"

#include <cstddef>

#include "lib/text/ascii.hpp"

namespace web {

namespace {

// A cursor over a header value.
struct Scanner {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  // Reads unchecked, so callers test done() first.
  char peek() const { return text[pos]; }
  void skip_ows() {
    while (!done() && text::is_ows(peek())) {
      ++pos;
    }
  }
  // Returns an empty view, without moving, when no token character is next; the caller refuses
  // that.
  std::string_view token() {
    std::size_t start = pos;
    while (!done() && text::is_tchar(peek())) {
      ++pos;
    }
    return text.substr(start, pos - start);
  }
  bool eat(char c) {
    if (done() || peek() != c) {
      return false;
    }
    ++pos;
    return true;
  }
  // quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE, the opening quote already taken.
  bool quoted_rest() {
    while (!done()) {
      // Unsigned, so bytes from 0x80 up don't compare as negative and fail the control-character
      // test.
      auto c = static_cast<unsigned char>(text[pos++]);
      if (c == '"') {
        return true;
      }
      if (c == '\\') {
        if (done()) {
          return false;
        }
        auto q = static_cast<unsigned char>(text[pos++]);
        if (q != '\t' && (q < 0x20 || q == 0x7F)) {
          return false;
        }
        // An escaped quote must not end the string.
        continue;
      }
      if (c != '\t' && (c < 0x20 || c == 0x7F)) {
        return false;
      }
    }
    return false;
  }
};

}  // namespace

bool is_json_content_type(std::string_view value) {
  Scanner s{value};
  s.skip_ows();
  std::string_view type = s.token();
  if (type.empty() || !s.eat('/')) {
    return false;
  }
  std::string_view subtype = s.token();
  if (subtype.empty()) {
    return false;
  }
  // parameters = *( OWS ";" OWS [ name "=" ( token / quoted-string ) ] )
  for (;;) {
    s.skip_ows();
    if (s.done()) {
      break;
    }
    if (!s.eat(';')) {
      return false;
    }
    s.skip_ows();
    // Empty parameters pass: in "application/json;;" the second semicolon is left for the next
    // round.
    if (s.done() || s.peek() == ';') {
      continue;
    }
    if (s.token().empty() || !s.eat('=')) {
      return false;
    }
    if (s.eat('"')) {
      if (!s.quoted_rest()) {
        return false;
      }
    } else if (s.token().empty()) {
      return false;
    }
  }
  if (!text::iequals(type, "application")) {
    return false;
  }
  constexpr std::string_view suffix = "+json";
  return text::iequals(subtype, "json") ||
         (subtype.size() > suffix.size() &&
          text::iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

}  // namespace web
