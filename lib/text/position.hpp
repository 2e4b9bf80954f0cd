// Where an offset falls in a text, as people count: line and column, both from 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;  // in bytes from the start of the line
};

// The line and column of byte `offset` of `text`: lines end after each line feed. An offset past the end
// counts as the end (one past the last byte).
LineColumn line_column(std::string_view text, std::size_t offset) noexcept;

// " at line L column C" for byte `offset` of `text`, the tail of the program's parse error texts.
std::string at_line_column(std::string_view text, std::size_t offset);

}  // namespace text
