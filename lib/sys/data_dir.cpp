/*
 * Chooses the folder's base by platform when compiled and, off macOS, by environment at run time;
 * it only builds the path and neither creates nor checks the folder.
 */
#include "lib/sys/data_dir.hpp"

#include <cstdlib>

#include "lib/sys/home.hpp"
#include "lib/text/utf8.hpp"

namespace sys {

std::optional<std::string> data_dir() {
#if defined(__APPLE__)
  const std::optional<std::string> home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home + "/Library/Application Support/tessamoor";
#else
  // The XDG rule: a relative value is invalid and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    std::string base(xdg);
    // A value that is not UTF-8 falls through to the home directory, as a relative one does.
    if (text::is_valid_utf8(base)) {
      return base + "/tessamoor";
    }
  }
  const std::optional<std::string> home = home_dir();
  if (!home) {
    return std::nullopt;
  }
  return *home + "/.local/share/tessamoor";
#endif
}

}  // namespace sys
