// Socket options and calls whose names or forms differ between Linux and macOS, one function each. The
// macOS branches follow the platform's manual pages (send(2), setsockopt(2), tcp(4), kqueue(2)); only the
// Linux ones run in this project's tests.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>

namespace sys {

// Makes later writes on the socket `fd` fail with EPIPE instead of raising SIGPIPE when the peer has gone
// away; false (errno set) when the system refuses. Linux has no such socket option (send_quietly asks for
// it per call): nothing to do there. macOS: the SO_NOSIGPIPE socket option. Call it once per socket before
// the first send_quietly.
bool suppress_sigpipe(int fd) noexcept;

// send(2) on a socket prepared by suppress_sigpipe: a write to a peer that has gone away fails with EPIPE
// and raises no SIGPIPE. Linux: the MSG_NOSIGNAL flag. Returns what send(2) returns, errno set on failure.
ssize_t send_quietly(int fd, const void* data, std::size_t size) noexcept;

// Sets the idle time after which a TCP socket with keep-alive on sends its first probe (whole seconds;
// the system refuses 0). Linux: TCP_KEEPIDLE; macOS: TCP_KEEPALIVE (tcp(4)). The system's error on failure.
boost::system::error_code set_keepalive_idle(int fd, std::chrono::seconds idle) noexcept;

// Sets how far apart the keep-alive probes of a TCP socket go after the first (whole seconds, at least 1)
// and how many go unanswered before the connection fails with ETIMEDOUT: TCP_KEEPINTVL and TCP_KEEPCNT on
// both systems. The system's error on failure.
boost::system::error_code set_keepalive_probes(int fd, std::chrono::seconds interval, int count) noexcept;

// Sets the socket's receive low-water mark (SO_RCVLOWAT, on both systems): readiness for reading, as
// epoll on Linux and kqueue on macOS report it, waits until that many bytes are buffered or the stream has
// ended. On macOS a read from a non-blocking socket that holds fewer bytes than the mark also fails with
// EWOULDBLOCK instead of returning them, so callers set the mark back to 1 before reading what a wait
// that gave up left. False when the system refuses the value.
bool set_receive_low_water(int fd, std::size_t bytes) noexcept;

// Fills `out` with `size` bytes from the kernel's random generator; false when it cannot (the caller
// falls back to another source). Linux: getrandom(2); macOS: getentropy(2), at most 256 bytes a call.
bool kernel_random_bytes(void* out, std::size_t size) noexcept;

}  // namespace sys
