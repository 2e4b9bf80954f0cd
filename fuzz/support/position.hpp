// Checking a position that a refusal names ("at line L column C", both counted from 1, the column in
// bytes) against the text it speaks of.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// What is wrong with the position in `text` (called `what` in the message), or the empty text when it
// names a byte of its line or the place one past the line's last byte (where a text cut short ends).
inline std::string position_fault(std::string_view text, std::string_view what, std::uint64_t line,
                                  std::uint64_t column) {
  std::size_t start = 0;
  for (std::uint64_t l = 1; l < line; ++l) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      return "the refusal names a line past the " + std::string(what);
    }
    start = feed + 1;
  }
  const std::size_t end = std::min(text.find('\n', start), text.size());
  if (line == 0 || column == 0 || column > end - start + 1) {
    return "the refusal names a column outside its line";
  }
  return {};
}

}  // namespace fuzz
