#include "src/file/temp_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace portwick::file {

namespace {

// The registry. The lock is held across each unlink and rename, so that a stop and a rename never overlap:
// a destination is either replaced before the stop begins or left as it was.
struct Registry {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
  bool stopping = false;
};

Registry& registry() {
  // Never destroyed: a stop may come while static objects are being torn down.
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

void track_temp_file(const std::string& path) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) {
    ::unlink(path.c_str());
    return;
  }
  r.paths.insert(path);
}

int remove_temp_file(const std::string& path) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.paths.erase(path);
  return ::unlink(path.c_str());
}

int rename_temp_file(const std::string& path, const std::string& destination) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) {
    errno = ECANCELED;
    return -1;
  }
  const int result = ::rename(path.c_str(), destination.c_str());
  if (result == 0) {
    r.paths.erase(path);
  }
  return result;
}

std::size_t remove_temp_files() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.stopping = true;
  std::size_t removed = 0;
  for (const auto& path : r.paths) {
    if (::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  r.paths.clear();
  return removed;
}

}  // namespace portwick::file
