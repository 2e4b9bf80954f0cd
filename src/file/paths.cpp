/*
 * Turns a path as typed into one the file system can use and creates the directory it needs. The
 * splitting helpers work on the text alone, while stat and mkdir run only inside the two jobs that
 * create_parent_dirs hands to the blocking pool, one after the other. The views they return point
 * into the caller's string, so that string must outlive them.
 */
#include "src/file/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/home.hpp"

namespace portwick::file {

namespace {

constexpr std::string_view log_target = "portwick::file";

// Drops trailing separators, but never the root's only one.
std::string_view without_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  return path;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any failure of stat counts as absent, so a dangling link or an unsearchable ancestor gives false
// too.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Creates `path` and every missing ancestor (mode 0777 before the umask). A directory that exists already, or
// appears meanwhile, is no error. Walks up to the first ancestor that exists, then creates downwards, so that
// deep paths cost no recursion.
boost::system::result<void, IoError> create_dir_all(std::string_view path) {
  if (path.empty()) {
    return {};
  }
  std::vector<std::string_view> missing;
  std::string_view current = path;
  while (true) {
    const std::string name(current);
    // Creation is tried first and the error decides what follows. With only "a" present, "a/b/c"
    // fails with ENOENT and is put aside, "a/b" is created and ends the walk, and the second loop
    // then creates "a/b/c".
    if (::mkdir(name.c_str(), 0777) == 0) {
      break;
    }
    // Saved at once, because the stat in is_directory may overwrite errno.
    const int error = errno;
    if (error == ENOENT) {
      const auto parent = parent_of(current);
      // An empty parent means the first component of a relative path: nothing is left above it to
      // create.
      if (!parent.has_value() || parent->empty()) {
        return IoError::os(error);
      }
      missing.push_back(current);
      current = *parent;
      continue;
    }
    // Accepts a directory that is already there whatever mkdir reported; a regular file in its
    // place still fails with mkdir's error.
    if (is_directory(name)) {
      break;
    }
    return IoError::os(error);
  }
  // The deepest path was put aside first, so going backwards creates each parent before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name(*it);
    if (::mkdir(name.c_str(), 0777) != 0) {
      const int error = errno;
      if (!is_directory(name)) {
        return IoError::os(error);
      }
    }
  }
  return {};
}

}  // namespace

std::string expand_tilde(std::string_view path) {
  if (path.empty() || path.front() != '~') {
    return std::string(path);
  }
  if (path.size() > 1 && path[1] != '/') {
    return std::string(path);
  }
  std::optional<std::string> home = sys::home_dir();
  if (!home.has_value()) {
    return std::string(path);
  }
  // Keeps the slash after the tilde: with home "/home/u", "~/a" becomes "/home/u/a".
  home->append(path.substr(1));
  return std::move(*home);
}

std::optional<std::string_view> parent_of(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  if (trimmed.empty() || trimmed == "/") {
    return std::nullopt;
  }
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) {
    // Empty but present, which callers tell apart from the missing parent of the root.
    return trimmed.substr(0, 0);
  }
  // The slash is kept before trimming so that "/a" yields "/" and not an empty path, while "a//b"
  // still yields "a".
  return without_trailing_separators(trimmed.substr(0, slash + 1));
}

bool has_extension(std::string_view path) {
  const std::string_view trimmed = without_trailing_separators(path);
  const std::size_t slash = trimmed.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  // Without this case the second dot, at index 1, would count as starting an extension.
  if (name == "..") {
    return false;
  }
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0;
}

boost::asio::awaitable<boost::system::result<void, IoError>> create_parent_dirs(std::string path) {
  const std::string expanded = expand_tilde(path);
  TLOG_INFO(log_target, "Expanded path: " + logging::debug_string(expanded));

  const std::optional<std::string_view> parent = parent_of(expanded);
  if (!parent.has_value()) {
    std::string text = "Failed getting the parent dir for: " + expanded;
    TLOG_ERROR(log_target, "", {logging::Field::debug("msg", text)});
    co_return IoError::other(std::move(text));
  }

  // Any failure of the status query, the job's own included, only leads to the creation attempt.
  // (The jobs are named locals: g++ 12 mishandles lambda temporaries with captures inside co_await.)
  auto query = [target = std::string(*parent)]() noexcept {
    try {
      return exists(target);
    } catch (...) {
      return false;
    }
  };
  const bool parent_exists = co_await sys::run_blocking(std::move(query));
  if (parent_exists) {
    TLOG_INFO(log_target, "Already exists: " + logging::cut(*parent));
    co_return boost::system::result<void, IoError>();
  }

  const std::string_view directory = has_extension(expanded) ? *parent : std::string_view(expanded);
  TLOG_INFO(log_target, "Creating directories: " + logging::cut(directory));
  // A bare "report.pdf" ends here: its parent is empty, stat fails on an empty path, and the
  // working directory needs no creating.
  if (directory.empty()) {
    co_return boost::system::result<void, IoError>();
  }
  auto create = [target = std::string(directory)]() noexcept -> boost::system::result<void, IoError> {
    try {
      return create_dir_all(target);
    } catch (...) {
      return IoError::other(background_task_failed);
    }
  };
  co_return co_await sys::run_blocking(std::move(create));
}

}  // namespace portwick::file
