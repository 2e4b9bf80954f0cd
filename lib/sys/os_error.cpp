#include "lib/sys/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace sys {

namespace {

std::string describe(int errnum) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling the buffer.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error");
}

}  // namespace

std::string os_error_text(int errnum) { return fmt::format("{} (os error {})", describe(errnum), errnum); }

std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

}  // namespace sys
