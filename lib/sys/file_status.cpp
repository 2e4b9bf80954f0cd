/*
 * Each function copies out the whole timespec, so callers keep the nanoseconds as well as the
 * seconds.
 */
#include "lib/sys/file_status.hpp"

namespace sys {

timespec modification_time(const struct stat& status) noexcept {
#if defined(__APPLE__)
  return status.st_mtimespec;
#else
  return status.st_mtim;
#endif
}

timespec change_time(const struct stat& status) noexcept {
#if defined(__APPLE__)
  return status.st_ctimespec;
#else
  return status.st_ctim;
#endif
}

}  // namespace sys
