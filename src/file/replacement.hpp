// Replacing a file whole: the new content goes into a hidden temporary file beside the destination, which is
// flushed to storage and renamed over the destination only once it is complete (the directory is flushed
// after the rename), so that the destination is the old file or the complete new one even across a power
// cut. Unless committed, the temporary file is removed, and an existing destination stays exactly as it was.
// Where the directory refuses the temporary file but the existing destination can be written, the
// destination is truncated and written in place instead: that write is not atomic, and a failure then
// leaves what was written.
//
// The temporary file is created, renamed and removed relative to its folder's open descriptor: it is
// removed wherever the folder is moved meanwhile, and only its name (at most NAME_MAX bytes) has to fit the
// system's limits, whatever the length of the destination's path. A folder that is no longer at its path
// when the file is complete fails the rename (ENOENT, as a rename by path would), and the file is removed.
//
// Destinations in /proc or /dev, or reached through them by symbolic links, are refused before anything is
// opened, as are names of the temporary files' own form ("." + name + ".tessamoor-" + 16 hexadecimal
// digits: another download's file). A destination that is a symbolic link is written through: the link's
// target is replaced. A replaced file keeps its permission bits; a new one gets 0666 less the umask.
// Temporary files are registered with the process's registry of temporary files (temp_files.hpp), so that a
// stop removes them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "lib/sys/descriptors.hpp"
#include "src/file/io_error.hpp"

namespace portwick::file {

// Why a destination named like a temporary file is refused.
inline constexpr std::string_view reserved_name_text = "Name reserved for the temporary files of downloads";

// Whether `name` (a last component) has the form of a temporary file's name.
bool is_temp_file_name(std::string_view name) noexcept;

class Replacement {
 public:
  // Blocking (run it on the pool for blocking work): checks `destination` (already expanded) and creates the
  // temporary file, or opens the destination in place. An existing destination must be a regular file that
  // can be opened for writing (it is opened, not created or truncated, and closed again). Fails with the
  // operating system's error (EISDIR for a directory or a name ending in "/", EINVAL for another kind of
  // file), "Path resolves into /proc" (or /dev), or reserved_name_text.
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

  // Closes and removes the temporary file, on the pool for blocking work. In place, only closes the file.
  boost::asio::awaitable<void> remove();

  // Flushes the file to storage, closes it, renames it over the destination and flushes the directory, on
  // the pool for blocking work. In place, the file is flushed and closed. On failure the temporary file is
  // still there (remove() it).
  boost::asio::awaitable<boost::system::result<void, IoError>> commit();

 private:
  // Where the content goes: the temporary file `temp_name` in the folder open as `folder` (found at
  // `folder_path`), to be renamed to `name` there; in place, the destination itself (no folder).
  struct Place {
    std::shared_ptr<sys::FileDescriptor> folder;
    std::string folder_path;
    std::string temp_name;
    std::string name;
  };

  Replacement(sys::FileDescriptor file, Place place);

  std::shared_ptr<sys::FileDescriptor> file_;
  Place place_;
  bool armed_;  // the temporary file is still to be removed
};

}  // namespace portwick::file
