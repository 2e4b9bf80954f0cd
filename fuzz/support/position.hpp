// Checking a position that a refusal names ("at line L column C", both counted from 1, the column in
// bytes) against the text it speaks of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

enum class Position : unsigned char {
  Inside,        // a byte of its line, or one past the line's last byte (where a text cut short ends)
  PastLastLine,  // the text has fewer lines
  OutsideLine,   // line or column 0, or a column past the line's end
};

inline Position place_of(std::string_view text, std::uint64_t line, std::uint64_t column) {
  std::size_t start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      return Position::PastLastLine;
    }
    start = feed + 1;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  if (line == 0 || column == 0 || column > end - start + 1) {
    return Position::OutsideLine;
  }
  return Position::Inside;
}

}  // namespace fuzz
