// Moving bytes between descriptors inside the kernel, without copying them through the process: a socket
// into a pipe and a pipe into a file (Linux: splice(2)). One function per call; where the system has no such
// call (macOS), each fails with ENOSYS and zero_copy_available() says false, so that callers keep their
// ordinary read and write path.
#pragma once

#include <sys/types.h>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>

#include "lib/sys/descriptors.hpp"

namespace sys {

// Whether the calls below can work on this system at all.
bool zero_copy_available() noexcept;

// A pipe that carries bytes from one descriptor to another inside the kernel. Owns both ends.
class Pipe {
 public:
  // A new pipe (both ends close-on-exec, blocking) whose capacity is raised towards `capacity` bytes; a
  // system that refuses the size keeps the pipe at the capacity it has. Fails with the system's error
  // (ENOSYS where there are no pipes to splice through).
  static boost::system::result<Pipe, boost::system::error_code> open(std::size_t capacity);

  int read_end() const noexcept { return read_.get(); }
  int write_end() const noexcept { return write_.get(); }
  // The bytes the pipe holds right now (0 when the system cannot tell).
  std::size_t held() const noexcept;

 private:
  Pipe(FileDescriptor read, FileDescriptor write) noexcept
      : read_(std::move(read)), write_(std::move(write)) {}

  FileDescriptor read_;
  FileDescriptor write_;
};

// Moves up to `max` bytes that the connected socket `socket` has received into the pipe's write end
// `pipe`, without waiting (on the socket or the pipe). Returns the count moved, 0 when the peer has ended
// the stream, or -1 with errno set (EAGAIN: nothing to move now, or the pipe is full).
ssize_t splice_socket_to_pipe(int socket, int pipe, std::size_t max) noexcept;

// Moves exactly `size` bytes from the pipe's read end `pipe` to the file `file` at its position, waiting
// as a write does (run it on the pool for blocking work). A file system that cannot take spliced pages is
// written through a small buffer instead. Fails with the system's error (ENOSPC, EIO...); a pipe that runs
// dry before `size` bytes fails with EPIPE.
boost::system::error_code splice_pipe_to_file(int pipe, int file, std::size_t size) noexcept;

}  // namespace sys
