/*
 * Turns a byte offset into a line and column by scanning from the start of the text, so the cost
 * grows with the offset.
 */
#include "lib/text/position.hpp"

#include <algorithm>

namespace text {

LineColumn line_column(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  LineColumn at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  at.column = offset - line_start + 1;
  return at;
}

std::string at_line_column(std::string_view text, std::size_t offset) {
  const LineColumn at = line_column(text, offset);
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

}  // namespace text
