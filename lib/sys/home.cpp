/*
 * Finds the home directory from the environment first and the user database second, passing on
 * only valid UTF-8.
 */
#include "lib/sys/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "lib/text/utf8.hpp"

namespace sys {

std::optional<std::string> home_dir() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') {
    std::string home(env);
    // An invalid HOME ends the search here; the database is not tried.
    return text::is_valid_utf8(home) ? std::optional<std::string>(std::move(home)) : std::nullopt;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubling stops at 1 MiB: 16384 grows at most six times, then ERANGE leaves `found` null and
    // the result is none.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    return std::nullopt;
  }
  std::string home(found->pw_dir);
  return text::is_valid_utf8(home) ? std::optional<std::string>(std::move(home)) : std::nullopt;
}

}  // namespace sys
