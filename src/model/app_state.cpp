/*
 * Stores the latest progress per identifier behind a shared mutex: set() writes under an exclusive
 * lock, while get() copies the entry out under a shared one. Both check one poisoned flag first
 * and return an error once it is set.
 */
#include "src/model/app_state.hpp"

#include <mutex>
#include <utility>

namespace portwick::model {

namespace {

constexpr std::string_view poison_text = "poisoned lock: another task failed inside";

}  // namespace

boost::system::result<void, RegistryError> ProgressRegistry::set(std::string id, std::uint64_t bytes,
                                                                 std::optional<std::uint64_t> total) {
  {
    std::unique_lock lock(mutex_);
    if (!poisoned_) {
      try {
        // An existing key is found without touching `id`; a new one is moved into its node.
        auto [entry, inserted] = entries_.try_emplace(std::move(id), FileProgress{total, bytes});
        if (!inserted) {
          // try_emplace leaves an existing value as it was, so a repeated id needs this
          // assignment: 4096 bytes followed by 8192 leaves 8192.
          entry->second = FileProgress{total, bytes};
        }
      } catch (...) {
        // Set while the lock is still held, so the next caller to get the lock already sees it;
        // the exception still reaches this caller.
        poisoned_ = true;
        throw;
      }
      return {};
    }
  }
  return RegistryError{"Failed to set progress: " + std::string(poison_text)};
}

boost::system::result<std::optional<FileProgress>, RegistryError> ProgressRegistry::get(
    std::string_view id) const {
  {
    std::shared_lock lock(mutex_);
    if (!poisoned_) {
      const auto entry = entries_.find(id);
      if (entry == entries_.end()) {
        // An unknown id is a success holding an empty optional, distinct from the poisoned error.
        return std::optional<FileProgress>();
      }
      return std::optional<FileProgress>(entry->second);
    }
  }
  return RegistryError{"Failed to get progress: " + std::string(poison_text)};
}

void ProgressRegistry::poison_for_testing() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace portwick::model
