#include "lib/sys/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace sys {

namespace {

std::string describe(int errnum) {
  char buffer[256];
#if defined(__APPLE__)
  // macOS has the XSI strerror_r (strerror(3)): it returns an error number and always fills the buffer,
  // with "Unknown error: N" for a number it does not know (then EINVAL) and a cut text when the buffer is
  // short (then ERANGE); either text is still the best there is.
  buffer[0] = '\0';
  (void)::strerror_r(errnum, buffer, sizeof buffer);
  return buffer[0] != '\0' ? std::string(buffer) : std::string("Unknown error");
#else
  // glibc's GNU variant (the one g++ selects, with _GNU_SOURCE) may return a static string instead of
  // filling the buffer.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
#endif
}

}  // namespace

std::string os_error_text(int errnum) {
  return fmt::format("{} (os error {})", describe(errnum), errnum);
}

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace sys
