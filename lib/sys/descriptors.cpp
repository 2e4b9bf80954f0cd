#include "lib/sys/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#if defined(__APPLE__)
#include <climits>  // OPEN_MAX
#endif

namespace sys {

void FileDescriptor::close() noexcept {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept {
#if defined(__linux__)
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(size),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)size;
#endif
}

int flush_data(int fd) noexcept {
#if defined(__linux__)
  const int failed = ::fdatasync(fd);
#else
  const int failed = ::fsync(fd);
#endif
  return failed == 0 ? 0 : errno;
}

int open_directory(const char* path) noexcept {
  const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#if defined(O_PATH)
  if (fd < 0 && errno == EACCES) {
    return ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
#endif
  return fd;
}

std::uint64_t raise_descriptor_limit() {
  constexpr auto unlimited = std::numeric_limits<std::uint64_t>::max();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return unlimited;
  }
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  // getrlimit(2), COMPATIBILITY: a soft limit above OPEN_MAX is refused with EINVAL, also when the hard
  // limit is RLIM_INFINITY.
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? unlimited : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace sys
