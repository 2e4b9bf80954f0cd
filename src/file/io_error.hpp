// The error value of local file operations: an operating-system error with its number, or another failure
// that carries only a text. `text` is the display text, passed upwards unchanged.
#pragma once

#include <string>
#include <utility>

#include "lib/sys/os_error.hpp"

namespace portwick::file {

struct IoError {
  enum class Kind : unsigned char { Os, Other };

  Kind kind = Kind::Other;
  int os_code = 0;  // errno, for Kind::Os
  std::string text;

  // "No such file or directory (os error 2)".
  static IoError os(int errnum) { return IoError{Kind::Os, errnum, sys::os_error_text(errnum)}; }
  static IoError other(std::string text) { return IoError{Kind::Other, 0, std::move(text)}; }
};

// The text of a blocking-pool job that could not deliver its result.
inline constexpr const char* background_task_failed = "background task failed";

}  // namespace portwick::file
