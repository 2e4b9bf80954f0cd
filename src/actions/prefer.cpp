#include "src/actions/prefer.hpp"

#include <cstddef>

#include "lib/text/ascii.hpp"

namespace portwick::actions {

namespace {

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
    while (i < element.size() && text::is_ows(element[i])) {
      ++i;
    }
    std::size_t token_end = i;
    while (token_end < element.size() && text::is_tchar(element[token_end])) {
      ++token_end;
    }
    // The token must end the element or be followed by a blank, "=" or ";".
    const bool delimited = token_end == element.size() || text::is_ows(element[token_end]) ||
                           element[token_end] == '=' || element[token_end] == ';';
    if (token_end > i && delimited && text::iequals(element.substr(i, token_end - i), name)) {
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
