/*
 * Lets an environment variable shorten the stall limit, and settles the value once for the whole
 * process.
 */
#include "src/file/stall.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace portwick::file {

namespace {

std::chrono::milliseconds read_stall_limit() noexcept {
  const char* text = std::getenv("TESSAMOOR_TEST_STALL_LIMIT_MS");
  if (text == nullptr) {
    return kStallLimit;
  }
  long long value = 0;
  const char* end = text + std::strlen(text);
  const auto [last, ec] = std::from_chars(text, end, value);
  // Comparing `last` with `end` turns away trailing text: from_chars alone would read "500ms" as
  // 500.
  if (ec != std::errc() || last != end || value <= 0 || value >= kStallLimit.count()) {
    return kStallLimit;
  }
  return std::chrono::milliseconds(value);
}

}  // namespace

std::chrono::milliseconds stall_limit() noexcept {
  // Initialised by the first call, even when threads race to it.
  static const std::chrono::milliseconds limit = read_stall_limit();
  return limit;
}

}  // namespace portwick::file
