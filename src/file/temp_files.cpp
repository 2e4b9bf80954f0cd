#include "src/file/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

namespace portwick::file {

namespace {

// The registry. The lock is held across each unlink and rename, so that a stop and a rename never overlap:
// a destination is either replaced before the stop begins or left as it was.
struct Registry {
  std::mutex mutex;
  std::set<std::pair<int, std::string>> files;  // folder descriptor, name there
  bool stopping = false;
};

Registry& registry() {
  // Never destroyed: a stop may come while static objects are being torn down.
  static auto* instance = new Registry();
  return *instance;
}

}  // namespace

void track_temp_file(int directory, const std::string& name) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) {
    ::unlinkat(directory, name.c_str(), 0);
    return;
  }
  r.files.emplace(directory, name);
}

int remove_temp_file(int directory, const std::string& name) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.files.erase({directory, name});
  return ::unlinkat(directory, name.c_str(), 0);
}

int rename_temp_file(int directory, const std::string& name, const std::string& destination) {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  if (r.stopping) {
    errno = ECANCELED;
    return -1;
  }
  const int result = ::renameat(directory, name.c_str(), directory, destination.c_str());
  if (result == 0) {
    r.files.erase({directory, name});
  }
  return result;
}

std::size_t remove_temp_files() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  r.stopping = true;
  std::size_t removed = 0;
  for (const auto& [directory, name] : r.files) {
    if (::unlinkat(directory, name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  r.files.clear();
  return removed;
}

}  // namespace portwick::file
