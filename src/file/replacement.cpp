#include "src/file/replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include "lib/sys/blocking.hpp"
#include "lib/text/utf8.hpp"
#include "src/file/temp_files.hpp"

namespace portwick::file {

namespace {

// Symbolic links followed from the destination before giving up, as the kernel does for a path.
constexpr int kMaxLinks = 40;
// Temporary files are named "." + the target's name + this tag + 16 hexadecimal digits.
constexpr std::string_view kTempTag = ".tessamoor-";
constexpr std::size_t kTempRandomDigits = 16;
constexpr std::size_t kMaxNameLength = NAME_MAX;
// The system trees a download never writes into: their entries are devices, kernel state and the open
// descriptors of processes, so that a link through them (/dev/stdout -> /proc/self/fd/1) reaches whatever
// file a descriptor of this process names, such as its own log.
constexpr std::string_view kSystemTrees[] = {"/proc", "/dev"};

// The directory part (with its trailing "/") and the last component of a path: "a/b" -> {"a/", "b"},
// "b" -> {"", "b"}.
std::pair<std::string_view, std::string_view> split_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The system tree that the directory holding `path` lies in once all its symbolic links are followed, or
// none. A directory that cannot be resolved (a missing one) is in none: nothing can be created there.
std::optional<std::string_view> system_tree_of(std::string_view path) {
  const std::string directory(split_name(path).first.empty() ? std::string_view(".")
                                                             : split_name(path).first);
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::nullopt;
  }
  const std::string_view real(resolved);
  std::optional<std::string_view> found;
  for (const std::string_view tree : kSystemTrees) {
    if (real == tree || (real.starts_with(tree) && real[tree.size()] == '/')) {
      found = tree;
    }
  }
  ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's result
  return found;
}

// The entry that `path` names once symbolic links in its last component are followed: the path itself when
// it is no link or does not exist, else the end of the chain of links (which need not exist either). Fails
// with "Path resolves into /dev" (or /proc) when the path or a link on the way lies in a system tree.
boost::system::result<std::string, IoError> follow_links(std::string path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    if (const auto tree = system_tree_of(path)) {
      return IoError::other("Path resolves into " + std::string(*tree));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      return IoError::os(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return IoError::os(errno);
    }
    target.resize(static_cast<std::size_t>(n));
    // A relative link is resolved against the directory that holds it.
    path = target.starts_with('/') ? std::move(target) : std::string(split_name(path).first) + target;
  }
  return IoError::os(ELOOP);
}

// A name for the temporary file of `name`: hidden, unlikely to exist, and no longer than a name may be
// (the target's name is shortened, at a UTF-8 character boundary, when needed).
std::string temp_name(std::string_view name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t room = kMaxNameLength - 1 - kTempTag.size() - kTempRandomDigits;
  if (name.size() > room) {
    name = name.substr(0, text::utf8_cut_length(name, room));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(1 + name.size() + kTempTag.size() + kTempRandomDigits);
  text += '.';
  text += name;
  text += kTempTag;
  std::uint64_t bits = random();
  for (std::size_t i = 0; i < kTempRandomDigits; ++i) {
    text += kHex[bits & 0xF];
    bits >>= 4;
  }
  return text;
}

// Whether the folder open as `folder` is still the one at `path`: 0, or the error a rename by path would
// have met (ENOENT once it was moved or replaced).
int still_at(int folder, const std::string& path) {
  struct stat now {};
  struct stat held {};
  if (::stat(path.c_str(), &now) != 0) {
    return errno;
  }
  if (::fstat(folder, &held) != 0) {
    return errno;
  }
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino ? 0 : ENOENT;
}

}  // namespace

bool is_temp_file_name(std::string_view name) noexcept {
  const std::size_t suffix = kTempTag.size() + kTempRandomDigits;
  if (name.size() < 1 + suffix || name.front() != '.') {
    return false;
  }
  const std::string_view tail = name.substr(name.size() - suffix);
  if (!tail.starts_with(kTempTag)) {
    return false;
  }
  for (const char c : tail.substr(kTempTag.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Replacement::Replacement(sys::FileDescriptor file, Place place)
    : file_(std::make_shared<sys::FileDescriptor>(std::move(file))),
      place_(std::move(place)),
      armed_(place_.folder != nullptr) {}

Replacement::Replacement(Replacement&& other) noexcept
    : file_(std::move(other.file_)),
      place_(std::move(other.place_)),
      armed_(std::exchange(other.armed_, false)) {}

Replacement::~Replacement() {
  if (armed_) {
    file_.reset();
    remove_temp_file(place_.folder->get(), place_.temp_name);
  }
}

// A destination that cannot be replaced (see above) is refused before anything is created. When the
// directory does not let the temporary file be created but the existing destination is writable, the
// destination itself is opened, truncated.
boost::system::result<Replacement, IoError> Replacement::prepare(const std::string& destination) {
  auto path = follow_links(destination);
  if (!path) {
    return path.error();
  }
  std::optional<mode_t> existing_mode;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return IoError::os(EISDIR);
    }
    // Devices, pipes and sockets are never replaced by a file, nor opened (opening some has effects).
    if (!S_ISREG(st.st_mode)) {
      return IoError::os(EINVAL);
    }
    const sys::FileDescriptor probe(::open(destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!probe) {
      return IoError::os(errno);
    }
    existing_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return IoError::os(errno);
  } else if (destination.ends_with('/')) {
    // What creating a file under a name that ends in "/" reports.
    return IoError::os(EISDIR);
  }

  const auto [directory, name] = split_name(*path);
  if (is_temp_file_name(split_name(destination).second) || is_temp_file_name(name)) {
    return IoError::other(std::string(reserved_name_text));
  }
  Place place;
  place.folder_path = directory.empty() ? std::string(".") : std::string(directory);
  place.name = std::string(name);
  sys::FileDescriptor folder(sys::open_directory(place.folder_path.c_str()));
  if (!folder) {
    return IoError::os(errno);
  }
  sys::FileDescriptor file;
  for (int attempt = 0; attempt < 8; ++attempt) {
    place.temp_name = temp_name(name);
    file =
        sys::FileDescriptor(::openat(folder.get(), place.temp_name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing_mode.value_or(0666)));
    if (file || errno != EEXIST) {
      break;
    }
  }
  if (!file && existing_mode && (errno == EACCES || errno == EPERM)) {
    file = sys::FileDescriptor(::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    if (!file) {
      return IoError::os(errno);
    }
    return Replacement(std::move(file), Place{});
  }
  if (!file) {
    return IoError::os(errno);
  }
  track_temp_file(folder.get(), place.temp_name);
  // The umask applied at creation; the replaced file's bits are kept exactly.
  if (existing_mode && ::fchmod(file.get(), *existing_mode) != 0) {
    const int error = errno;
    file.close();
    remove_temp_file(folder.get(), place.temp_name);
    return IoError::os(error);
  }
  place.folder = std::make_shared<sys::FileDescriptor>(std::move(folder));
  return Replacement(std::move(file), std::move(place));
}

boost::asio::awaitable<void> Replacement::remove() {
  auto job = [file = file_, folder = place_.folder, name = place_.temp_name]() noexcept {
    file->close();
    return folder ? remove_temp_file(folder->get(), name) : 0;
  };
  co_await sys::run_blocking(std::move(job));
  armed_ = false;
}

boost::asio::awaitable<boost::system::result<void, IoError>> Replacement::commit() {
  auto job = [file = file_, place = place_]() noexcept -> boost::system::result<void, IoError> {
    if (const int error = sys::flush_file(file->get()); error != 0) {
      return IoError::os(error);
    }
    file->close();
    if (!place.folder) {
      return {};
    }
    const int folder = place.folder->get();
    if (const int moved = still_at(folder, place.folder_path); moved != 0) {
      return IoError::os(moved);
    }
    if (rename_temp_file(folder, place.temp_name, place.name) != 0) {
      return IoError::os(errno);
    }
    // So that the rename lasts across a power cut. A failure is ignored: the rename has happened, and some
    // file systems (or a folder open for search only) cannot be flushed.
    (void)sys::flush_file(folder);
    return {};
  };
  auto renamed = co_await sys::run_blocking(std::move(job));
  if (renamed) {
    armed_ = false;
  }
  co_return renamed;
}

}  // namespace portwick::file
