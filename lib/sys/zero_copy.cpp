#include "lib/sys/zero_copy.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sys {

namespace {

boost::system::error_code errno_code(int value) noexcept {
  return boost::system::error_code(value, boost::system::system_category());
}

#if defined(__linux__)
// Moves what a failed splice into the file left in the pipe through a buffer: read from the pipe, write to
// the file, until `size` bytes went.
boost::system::error_code copy_pipe_to_file(int pipe, int file, std::size_t size) noexcept {
  char buffer[16 * 1024];
  while (size > 0) {
    const ssize_t got = ::read(pipe, buffer, std::min(size, sizeof buffer));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return errno_code(errno);
    }
    if (got == 0) {
      return errno_code(EPIPE);
    }
    const char* at = buffer;
    std::size_t left = static_cast<std::size_t>(got);
    while (left > 0) {
      const ssize_t put = ::write(file, at, left);
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        return errno_code(errno);
      }
      if (put == 0) {
        return errno_code(EIO);
      }
      at += put;
      left -= static_cast<std::size_t>(put);
    }
    size -= static_cast<std::size_t>(got);
  }
  return {};
}
#endif

}  // namespace

#if defined(__linux__)

bool zero_copy_available() noexcept {
  return true;
}

boost::system::result<Pipe, boost::system::error_code> Pipe::open(std::size_t capacity) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errno_code(errno);
  }
  Pipe pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
  // Refused above the system's pipe-max-size or past the user's pipe quota: the pipe keeps its size.
  (void)::fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return pipe;
}

std::size_t Pipe::held() const noexcept {
  int n = 0;
  if (::ioctl(read_.get(), FIONREAD, &n) != 0 || n < 0) {
    return 0;
  }
  return static_cast<std::size_t>(n);
}

ssize_t splice_socket_to_pipe(int socket, int pipe, std::size_t max) noexcept {
  ssize_t n = 0;
  do {
    n = ::splice(socket, nullptr, pipe, nullptr, max, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  return n;
}

boost::system::error_code splice_pipe_to_file(int pipe, int file, std::size_t size) noexcept {
  bool first = true;
  while (size > 0) {
    const ssize_t n = ::splice(pipe, nullptr, file, nullptr, size, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A file system without splice support refuses the first call; its bytes go through a buffer.
    if (n < 0 && first && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return copy_pipe_to_file(pipe, file, size);
    }
    if (n < 0) {
      return errno_code(errno);
    }
    if (n == 0) {
      return errno_code(EPIPE);
    }
    first = false;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

#else

bool zero_copy_available() noexcept {
  return false;
}

boost::system::result<Pipe, boost::system::error_code> Pipe::open(std::size_t) {
  return errno_code(ENOSYS);
}

std::size_t Pipe::held() const noexcept {
  return 0;
}

ssize_t splice_socket_to_pipe(int, int, std::size_t) noexcept {
  errno = ENOSYS;
  return -1;
}

boost::system::error_code splice_pipe_to_file(int, int, std::size_t) noexcept {
  return errno_code(ENOSYS);
}

#endif

}  // namespace sys
