/*
 * Keeps the identity's three PEM files in one folder. write_identity creates the folder and sends
 * each text through replace_file, which swaps a finished file into place; read_identity loads the
 * files back without judging them, and remove_identity deletes them together with leftover
 * temporaries. The list of file names is shared by the paths and by the recognition of
 * temporaries, so both follow a change to it.
 */
#include "tools/trust/identity_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/sys/data_dir.hpp"
#include "lib/sys/os_error.hpp"

namespace trust {

namespace {

// The order is fixed: paths_in takes the anchor, the service's certificates and the key by index.
constexpr std::array<const char*, 3> kNames = {"anchor.pem", "service.pem", "service-key.pem"};
// Temporary files are ".<name>.new-XXXXXX" beside <name>.
constexpr const char* kTemporarySuffix = ".new-";

Failure failure(const std::string& what, const std::string& path, int err) {
  return Failure{fmt::format("{} {}: {}", what, path, sys::os_error_text(err))};
}

// Climbs until it meets a folder that exists, then creates the missing ones on the way back. For
// "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c". An existing folder keeps its
// mode, and EEXIST is accepted because another process may create the folder between stat and
// mkdir.
Result<void> make_folder(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      return failure("not a folder:", dir, ENOTDIR);
    }
    return ok();
  }
  const std::size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Result<void> parent = make_folder(dir.substr(0, slash)); !parent) {
      return parent;
    }
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure("cannot create", dir, errno);
  }
  return ok();
}

// write may take only part of the text or be interrupted by a signal, so it is repeated from
// `done` until everything is out.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes `text` to a new temporary file beside `path` with `mode`, flushes it, renames it over `path` and
// flushes the folder.
Result<void> replace_file(const std::string& dir, const std::string& path, const std::string& text,
                          mode_t mode) {
  // "/d/anchor.pem" becomes "/d/.anchor.pem.new-XXXXXX". Staying in the same folder keeps both
  // names on one file system, which rename needs in order to be atomic.
  const std::size_t slash = path.rfind('/');
  std::string temporary =
      path.substr(0, slash + 1) + "." + path.substr(slash + 1) + kTemporarySuffix + "XXXXXX";
  // mkstemp replaces the X's in place and creates the file with mode 0600, so the key is not open
  // to others even before fchmod.
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    return failure("cannot create a file in", dir, errno);
  }
  int err = 0;
  // The data is flushed before the rename; otherwise a crash could leave the final name on a file
  // whose contents never reached the disk. errno is saved at once because close and unlink may
  // change it.
  if (fchmod(fd, mode) != 0 || !write_all(fd, text) || fsync(fd) != 0) {
    err = errno;
  }
  if (close(fd) != 0 && err == 0) {
    err = errno;
  }
  if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    err = errno;
  }
  if (err != 0) {
    unlink(temporary.c_str());
    return failure("cannot write", path, err);
  }
  // Flushing the folder makes the rename itself last through a crash. Its result is not checked,
  // as the new file is already in place.
  if (const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return ok();
}

// A symbolic link at `path` is refused by O_NOFOLLOW and so counts as absent. An empty file is not
// absent: it gives an empty text.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 8192> buffer{};
  // A PEM file of this chain is a few kilobytes; anything past 1 MiB is not one of ours.
  while (text.size() < (1u << 20)) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

// The 6 stands for the characters mkstemp fills in. ".anchor.pem.new-a1B2c3" matches with its
// prefix of 16 characters and total of 22; a longer or shorter ending does not.
bool is_our_temporary(const std::string& entry) {
  for (const char* name : kNames) {
    const std::string prefix = std::string(".") + name + kTemporarySuffix;
    if (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

IdentityPaths paths_in(const std::string& dir) {
  return {dir, dir + "/" + kNames[0], dir + "/" + kNames[1], dir + "/" + kNames[2]};
}

Result<IdentityPaths> identity_paths() {
  const std::optional<std::string> dir = sys::data_dir();
  if (!dir) {
    return Failure{"the home directory is unknown (set HOME)"};
  }
  return paths_in(*dir);
}

Result<void> write_identity(const IdentityPaths& paths, const Chain& chain) {
  if (Result<void> made = make_folder(paths.dir); !made) {
    return made;
  }
  // The key first: the service takes a new pair only once the certificate matches the key it holds.
  if (Result<void> r = replace_file(paths.dir, paths.key, chain.server_key_pem, 0600); !r) {
    return r;
  }
  // The service's certificate must precede the intermediate: identity_problems takes the second
  // entry as the intermediate, and install and status show the first one's expiry.
  if (Result<void> r =
          replace_file(paths.dir, paths.service, chain.server_pem + chain.intermediate_pem, 0644);
      !r) {
    return r;
  }
  return replace_file(paths.dir, paths.anchor, chain.anchor_pem, 0644);
}

StoredIdentity read_identity(const IdentityPaths& paths) {
  StoredIdentity stored;
  stored.anchor_pem = read_small_file(paths.anchor);
  stored.service_pem = read_small_file(paths.service);
  stored.key_pem = read_small_file(paths.key);
  struct stat st {};
  // lstat looks at the entry itself, in line with the refusal of links when reading. The mask
  // drops the file type and keeps the mode bits; without a key file the mode stays 0.
  if (lstat(paths.key.c_str(), &st) == 0) {
    stored.key_mode = st.st_mode & 07777;
  }
  return stored;
}

Result<void> remove_identity(const IdentityPaths& paths) {
  for (const std::string* path : {&paths.key, &paths.service, &paths.anchor}) {
    if (unlink(path->c_str()) != 0 && errno != ENOENT) {
      return failure("cannot remove", *path, errno);
    }
  }
  DIR* dir = opendir(paths.dir.c_str());
  if (dir == nullptr) {
    return ok();
  }
  // Stays true only if each entry was one of our temporaries and could be deleted. Any other file
  // keeps the folder in place, and that is not a failure.
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    if (is_our_temporary(name) && unlink((paths.dir + "/" + name).c_str()) == 0) {
      continue;
    }
    empty = false;
  }
  closedir(dir);
  if (empty && rmdir(paths.dir.c_str()) != 0 && errno != ENOENT) {
    return failure("cannot remove", paths.dir, errno);
  }
  return ok();
}

}  // namespace trust
