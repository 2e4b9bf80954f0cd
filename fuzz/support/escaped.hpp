// Writing fuzzed bytes into a failure report: printable ASCII as it is, every other byte (and the backslash)
// as \xNN, so that the report shows the input exactly whatever it holds.
#pragma once

#include <cstdio>
#include <string_view>

namespace fuzz {

inline void print_escaped(std::FILE* out, std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      std::fputc(c, out);
    } else {
      std::fprintf(out, "\\x%02x", b);
    }
  }
}

}  // namespace fuzz
