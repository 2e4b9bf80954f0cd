// Fields of stat(2) whose names differ between Linux and macOS.
#pragma once

#include <sys/stat.h>

#include <ctime>

namespace sys {

// The last modification of the file's data (Linux: st_mtim; macOS: st_mtimespec).
timespec modification_time(const struct stat& status) noexcept;

// The last change of the file's status: data, owner, mode or links (Linux: st_ctim; macOS: st_ctimespec).
timespec change_time(const struct stat& status) noexcept;

}  // namespace sys
