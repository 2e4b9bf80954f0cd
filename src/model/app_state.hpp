// The state shared by every handler and transfer: the progress registry, which maps a transfer identifier
// (any string, compared byte for byte) to the progress recorded for it. Entries are never removed.
//
// The registry is guarded by one reader-writer lock held for a single map operation. The lock carries a
// poisoned flag, set when a writer fails (throws) while holding it; from then on every operation reports an
// error instead of touching the map.
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace portwick::model {

struct FileProgress {
  std::optional<std::uint64_t> total;  // size of the whole transfer, when known
  std::uint64_t bytes = 0;             // bytes transferred so far

  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

// A failure of the registry; `text` is its display text.
struct RegistryError {
  std::string text;
};

class ProgressRegistry {
 public:
  // Makes the entry of `id` exactly {total, bytes}, created or replaced. Fails only when the lock is
  // poisoned ("Failed to set progress: poisoned lock: another task failed inside"); the entry is then left
  // as it was. Allocates nothing but the map node of a new identifier (the key is moved into it).
  boost::system::result<void, RegistryError> set(std::string id, std::uint64_t bytes,
                                                 std::optional<std::uint64_t> total);

  // A copy of the entry of `id`, or none when the identifier was never set. Fails only when the lock is
  // poisoned ("Failed to get progress: poisoned lock: another task failed inside").
  boost::system::result<std::optional<FileProgress>, RegistryError> get(std::string_view id) const;

  // Sets the poisoned flag as a writer failing inside the lock would. For tests of the error paths only.
  void poison_for_testing();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  std::unordered_map<std::string, FileProgress, Hash, std::equal_to<>> entries_;
};

// Created once with an empty registry and passed around as std::shared_ptr<AppState>. Copies share the
// registry.
class AppState {
 public:
  AppState() : registry_(std::make_shared<ProgressRegistry>()) {}

  // See ProgressRegistry::set and ProgressRegistry::get.
  boost::system::result<void, RegistryError> set_progress(std::string id, std::uint64_t bytes,
                                                          std::optional<std::uint64_t> total) const {
    return registry_->set(std::move(id), bytes, total);
  }
  boost::system::result<std::optional<FileProgress>, RegistryError> get_progress(std::string_view id) const {
    return registry_->get(id);
  }

  // For tests of the error paths only: see ProgressRegistry::poison_for_testing.
  void poison_for_testing() const { registry_->poison_for_testing(); }

  const std::shared_ptr<ProgressRegistry>& registry() const noexcept { return registry_; }

 private:
  std::shared_ptr<ProgressRegistry> registry_;
};

}  // namespace portwick::model
