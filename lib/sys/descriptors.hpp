// Open file descriptors: their one owner, and the process's limit of them (RLIMIT_NOFILE).
#pragma once

#include <cstdint>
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
// fdatasync(2); fsync(2) elsewhere). Returns 0, or the system's error number.
int flush_data(int fd) noexcept;

// Opens the directory at `path` to name entries relative to it (openat, renameat, unlinkat), following
// symbolic links; -1 with errno when it cannot. Read access is asked for first, so that the directory can
// also be flushed (fsync); where only search access is granted (a drop folder), Linux opens it with O_PATH,
// which names entries but cannot be flushed.
int open_directory(const char* path) noexcept;

// Raises the soft limit of open descriptors to the hard limit (on macOS to at most OPEN_MAX, above which
// setrlimit refuses the soft limit) and returns the soft limit in force afterwards: the old one when it
// cannot be raised, and the largest 64-bit value when there is none.
std::uint64_t raise_descriptor_limit();

}  // namespace sys
