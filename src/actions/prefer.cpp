#include "src/actions/prefer.hpp"

#include <cstddef>

namespace portwick::actions {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The end of the list element starting at `i`: the next comma outside a quoted string, or the end.
std::size_t element_end(std::string_view value, std::size_t i) {
  bool quoted = false;
  for (; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      if (c == '\\') {
        ++i;  // the escaped character, whatever it is
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      return i;
    }
  }
  return value.size();
}

}  // namespace

bool states_preference(std::string_view value, std::string_view name) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = element_end(value, start);
    std::string_view element = value.substr(start, end - start);
    std::size_t i = 0;
    while (i < element.size() && is_blank(element[i])) {
      ++i;
    }
    std::size_t token_end = i;
    while (token_end < element.size() && is_token_char(element[token_end])) {
      ++token_end;
    }
    // The token must end the element or be followed by a blank, "=" or ";".
    const bool delimited = token_end == element.size() || is_blank(element[token_end]) ||
                           element[token_end] == '=' || element[token_end] == ';';
    if (token_end > i && delimited && equal_ignoring_case(element.substr(i, token_end - i), name)) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool prefers_respond_async(const web::http::fields& headers) {
  auto [first, last] = headers.equal_range("prefer");
  for (auto it = first; it != last; ++it) {
    if (states_preference(it->value(), "respond-async")) {
      return true;
    }
  }
  return false;
}

}  // namespace portwick::actions
