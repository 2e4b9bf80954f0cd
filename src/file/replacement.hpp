// Replacing a file whole: the new content goes into a hidden temporary file beside the destination, which is
// flushed to storage and renamed over the destination only once it is complete (the directory is flushed
// after the rename), so that the destination is the old file or the complete new one even across a power
// cut. Unless committed, the temporary file is removed, and an existing destination stays exactly as it was.
// Where the directory refuses the temporary file but the existing destination can be written, the
// destination is truncated and written in place instead, and a failure then leaves what was written.
//
// Destinations in /proc or /dev, or reached through them by symbolic links, are refused before anything is
// opened. A destination that is a symbolic link is written through: the link's target is replaced. A
// replaced file keeps its permission bits; a new one gets 0666 less the umask. Temporary files are
// registered with the process's registry of temporary files (temp_files.hpp), so that a stop removes them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <optional>
#include <string>

#include "lib/sys/descriptors.hpp"
#include "src/file/io_error.hpp"

namespace portwick::file {

class Replacement {
 public:
  // Blocking (run it on the pool for blocking work): checks `destination` (already expanded) and creates the
  // temporary file, or opens the destination in place. An existing destination must be a regular file that
  // can be opened for writing (it is opened, not created or truncated, and closed again). Fails with the
  // operating system's error (EISDIR for a directory or a name ending in "/", EINVAL for another kind of
  // file), or "Path resolves into /proc" (or /dev).
  static boost::system::result<Replacement, IoError> prepare(const std::string& destination);

  Replacement(Replacement&& other) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  // Removes the temporary file unless it was committed or removed (on the calling thread: this is the path
  // of a coroutine unwinding after a cancellation).
  ~Replacement();

  // The file that takes the content, open for writing at its start. Shared with writes while they run on
  // the pool for blocking work.
  const std::shared_ptr<sys::FileDescriptor>& file() const noexcept { return file_; }

  // Set when the destination is written in place: why the temporary file could not be created.
  const std::optional<std::string>& in_place() const noexcept { return in_place_; }

  // Closes and removes the temporary file, on the pool for blocking work. In place, only closes the file.
  boost::asio::awaitable<void> remove();

  // Flushes the file to storage, closes it, renames it over the destination and flushes the directory, on
  // the pool for blocking work. In place, the file is flushed and closed. On failure the temporary file is
  // still there (remove() it).
  boost::asio::awaitable<boost::system::result<void, IoError>> commit();

 private:
  Replacement(sys::FileDescriptor file, std::string temp_path, std::string path,
              std::optional<std::string> in_place);

  std::shared_ptr<sys::FileDescriptor> file_;
  std::string temp_path_;  // empty in place
  std::string path_;       // the destination, with symbolic links followed
  std::optional<std::string> in_place_;
  bool armed_;  // the temporary file is still to be removed
};

}  // namespace portwick::file
