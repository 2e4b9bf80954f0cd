/*
 * Wraps the descriptor system calls, keeping platform differences behind conditional branches. The
 * flush functions return the error number itself, while open_directory() and open_pipe() return -1
 * and leave the reason in errno, which the caller must read before another call changes it.
 */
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
  // The member becomes -1 before the system call runs, so a second close, or the destructor,
  // cannot close a number the system has since reused.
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
  // An interrupted call comes back as EINTR here: unlike flush_file(), this does not repeat it.
  return failed == 0 ? 0 : errno;
}

int flush_with_fallback(int fd, int (*full)(int), int (*plain)(int)) noexcept {
  int failed = 0;
  do {
    failed = full(fd);
  } while (failed != 0 && errno == EINTR);
  if (failed == 0) {
    return 0;
  }
  switch (errno) {
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    // Compiled only where the two numbers differ; on Linux they are equal, and a duplicate case
    // label would not build.
    case EOPNOTSUPP:
#endif
    case EINVAL:
    case ENOTTY:
    case ENOSYS:
      break;
    default:
      return errno;
  }
  do {
    failed = plain(fd);
  } while (failed != 0 && errno == EINTR);
  return failed == 0 ? 0 : errno;
}

int flush_file(int fd) noexcept {
#if defined(__APPLE__)
  // fcntl(2), F_FULLFSYNC: asks the drive to write its cache out as well, which fsync(2) does not.
  return flush_with_fallback(
      fd, [](int d) { return ::fcntl(d, F_FULLFSYNC); }, [](int d) { return ::fsync(d); });
#else
  int failed = 0;
  do {
    failed = ::fsync(fd);
  } while (failed != 0 && errno == EINTR);
  return failed == 0 ? 0 : errno;
#endif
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

int open_pipe(int ends[2]) noexcept {
#if defined(__APPLE__)
  if (::pipe(ends) != 0) {
    return -1;
  }
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(ends[i], F_SETFD, FD_CLOEXEC) != 0) {
      // The close calls may overwrite errno, and the caller needs the reason fcntl failed.
      const int saved = errno;
      ::close(ends[0]);
      ::close(ends[1]);
      errno = saved;
      return -1;
    }
  }
  return 0;
#else
  return ::pipe2(ends, O_CLOEXEC);
#endif
}

std::optional<rlim_t> descriptor_limit_to_ask(rlim_t soft, rlim_t hard, rlim_t ceiling) noexcept {
  // For example, soft 256, hard unlimited and ceiling 10240 ask for 10240; soft 4096 with hard
  // 4096 asks for nothing.
  const rlim_t wanted = std::min(hard, ceiling);
  if (soft == RLIM_INFINITY || soft >= wanted) {
    return std::nullopt;
  }
  return wanted;
}

std::uint64_t raise_descriptor_limit() {
  constexpr auto unlimited = std::numeric_limits<std::uint64_t>::max();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return unlimited;
  }
#if defined(__APPLE__)
  // getrlimit(2), COMPATIBILITY: a soft limit above OPEN_MAX is refused with EINVAL, also when the hard
  // limit is RLIM_INFINITY (as it is by default).
  constexpr rlim_t ceiling = OPEN_MAX;
#else
  constexpr rlim_t ceiling = RLIM_INFINITY;
#endif
  if (const auto wanted = descriptor_limit_to_ask(limit.rlim_cur, limit.rlim_max, ceiling)) {
    // Starts from a copy so that the hard limit is passed back unchanged: an unprivileged process
    // could not raise it again.
    rlimit raised = limit;
    raised.rlim_cur = *wanted;
    rlimit now{};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0 && getrlimit(RLIMIT_NOFILE, &now) == 0) {
      limit = now;
    }
  }
  return limit.rlim_cur == RLIM_INFINITY ? unlimited : static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace sys
