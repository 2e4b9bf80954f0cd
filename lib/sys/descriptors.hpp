// Open file descriptors: their one owner, and the process's limit of them (RLIMIT_NOFILE).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace sys {

// An open file descriptor and its one owner: it is closed by close(), or when its owner goes, unless it was
// released. Moving hands the descriptor over.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  // The descriptor, or -1 when there is none.
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor, if there is one; its error, if any, is ignored.
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Asks the system to start writing the file's bytes [offset, offset + size) to disk now, without waiting
// for it (Linux: sync_file_range(2) with SYNC_FILE_RANGE_WRITE), so that a later fsync finds little left
// to write. Does nothing elsewhere, and when the system refuses: it is only a head start.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t size) noexcept;

// Waits until the file's written bytes (and what is needed to read them back) are on storage (Linux:
// fdatasync(2); fsync(2) elsewhere). Returns 0, or the system's error number. On macOS the bytes may
// still sit in the drive's own cache afterwards: this is a head start, flush_file() is the promise.
int flush_data(int fd) noexcept;

// Waits until the file's bytes and its metadata are on stable storage, past the drive's own write cache:
// what a rename that follows needs for the new content to survive a power cut. Works on directories too.
// Linux: fsync(2), which also flushes the drive's cache. macOS: fsync(2) there only hands the bytes to
// the drive, so fcntl(F_FULLFSYNC) is asked for first, and fsync(2) where the file system refuses it
// (see flush_with_fallback). Returns 0, or the system's error number.
int flush_file(int fd) noexcept;

// flush_file's steps with the calls given, for each system and for tests: `full` first; when it fails
// because the file system or the kind of file does not take it (ENOTSUP, EOPNOTSUPP, EINVAL, ENOTTY,
// ENOSYS), `plain`; any other failure (EIO, ENOSPC, EBADF...) is the answer, since a flush that failed
// there must not be reported as done. An interrupted call (EINTR) is made again. Each call returns 0, or
// -1 with errno set, as the system calls do. Returns 0, or the error number of the call that decided.
int flush_with_fallback(int fd, int (*full)(int), int (*plain)(int)) noexcept;

// Opens the directory at `path` to name entries relative to it (openat, renameat, unlinkat), following
// symbolic links; -1 with errno when it cannot. Read access is asked for first, so that the directory can
// also be flushed (fsync); where only search access is granted (a drop folder), Linux opens it with O_PATH,
// which names entries but cannot be flushed.
int open_directory(const char* path) noexcept;

// Makes a pipe whose two ends are closed on exec: 0, or -1 with errno. Linux: pipe2(O_CLOEXEC); macOS,
// which has no pipe2: pipe(2), then FD_CLOEXEC on each end (a program started by another thread in between
// would inherit them: the callers start their programs from the thread that makes the pipe).
int open_pipe(int ends[2]) noexcept;

// Raises the soft limit of open descriptors to the hard limit (on macOS to at most OPEN_MAX, above which
// setrlimit refuses the soft limit) and returns the soft limit in force afterwards, as the system reads it
// back (macOS may keep less than asked, at most kern.maxfilesperproc): the old one when it cannot be
// raised, and the largest 64-bit value when there is none.
std::uint64_t raise_descriptor_limit();

// The soft limit raise_descriptor_limit asks for, from the current `soft` and `hard` limits and the
// highest soft limit the system takes (`ceiling`; RLIM_INFINITY where there is none): the hard limit, at
// most `ceiling`; none when the soft limit is unlimited already or not below that.
std::optional<rlim_t> descriptor_limit_to_ask(rlim_t soft, rlim_t hard, rlim_t ceiling) noexcept;

}  // namespace sys
