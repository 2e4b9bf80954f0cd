#include "lib/sys/sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace sys {

bool suppress_sigpipe(int fd) noexcept {
#if defined(__APPLE__)
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#else
  (void)fd;
  return true;
#endif
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) noexcept {
#if defined(__APPLE__)
  return ::send(fd, data, size, 0);
#else
  return ::send(fd, data, size, MSG_NOSIGNAL);
#endif
}

boost::system::error_code set_keepalive_idle(int fd, std::chrono::seconds idle) noexcept {
  const int seconds = static_cast<int>(idle.count());
#if defined(__APPLE__)
  const int option = TCP_KEEPALIVE;
#else
  const int option = TCP_KEEPIDLE;
#endif
  if (::setsockopt(fd, IPPROTO_TCP, option, &seconds, sizeof seconds) != 0) {
    // errno is read straight after the failed call, before another call can overwrite it.
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return boost::system::error_code();
}

boost::system::error_code set_keepalive_probes(int fd, std::chrono::seconds interval, int count) noexcept {
  const int seconds = static_cast<int>(std::max<std::chrono::seconds::rep>(interval.count(), 1));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return boost::system::error_code(errno, boost::system::system_category());
  }
  return boost::system::error_code();
}

bool set_receive_low_water(int fd, std::size_t bytes) noexcept {
  // The option takes an int, so larger sizes are clamped to INT_MAX rather than wrapping in the
  // cast.
  const int value = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX));
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0;
}

bool kernel_random_bytes(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  // A size of 0 succeeds without a call. On macOS 600 bytes arrive as 256, 256 and 88.
  while (filled < size) {
#if defined(__APPLE__)
    // getentropy(2): at most 256 bytes a call, all or nothing.
    const std::size_t chunk = std::min<std::size_t>(size - filled, 256);
    if (::getentropy(bytes + filled, chunk) != 0) {
      return false;
    }
    filled += chunk;
#else
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n > 0) {
      // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
      filled += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
#endif
  }
  return true;
}

}  // namespace sys
