// Local paths as a user types them: tilde expansion, and making sure the directory that is to hold a
// download's target exists. Paths are UTF-8 strings used as given: nothing is canonicalised, and a relative
// path is resolved by the file system against the service's working directory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "src/file/io_error.hpp"

namespace portwick::file {

// The reason a path holding a NUL character is refused before the file system is touched: the system's calls
// would see only the part before the NUL ("~/a.bin\0/../x" would name ~/a.bin). The transfers put it into
// their own error texts.
inline constexpr std::string_view path_with_nul_text = "Path contains a NUL character";

// Whether `path` holds a NUL character.
inline bool contains_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// Replaces a leading "~" (the whole path, or followed by "/") with the current user's home directory, looked
// up afresh on each call; the two are joined as strings, no separator added or removed. Any other path, a
// "~name" form, or any path when no home directory is known, is returned unchanged. Never fails.
std::string expand_tilde(std::string_view path);

// The path without its last component (trailing separators are not a component): "a/b/" -> "a",
// "report.pdf" -> "", "/a" -> "/". None for the empty path and for the root. Views into `path`.
std::optional<std::string_view> parent_of(std::string_view path);

// Whether the last component (trailing separators dropped) holds a "." anywhere but at its first character;
// "notes." has an (empty) extension, ".profile" and ".." have none.
bool has_extension(std::string_view path);

// Expands `path` and makes sure the directory that is to hold it exists. When the parent is there (any
// kind of entry, following symbolic links) nothing is created; otherwise the parent is created with all
// missing ancestors, or, when the expanded path has no extension, the expanded path itself. Existing
// directories are no error. The file-system work runs on the blocking pool.
// Fails with "Failed getting the parent dir for: " + the expanded path (logged here at ERROR) when it has no
// parent, or with the creation's operating-system error ("background task failed" when the blocking job
// could not deliver), which is not logged here. Logs to target "portwick::file".
boost::asio::awaitable<boost::system::result<void, IoError>> create_parent_dirs(std::string path);

}  // namespace portwick::file
