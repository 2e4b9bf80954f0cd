#include "src/model/registry.hpp"

#include <mutex>
#include <utility>

namespace portwick::model {

namespace {

constexpr std::string_view poison_text = "poisoned lock: another task failed inside";

}  // namespace

void ProgressRegistry::Hold::set_outcome(Outcome outcome) {
  if (held_) {
    held_->set_outcome(held_.get_deleter().node, held_.get_deleter().start, std::move(outcome));
  }
}

void ProgressRegistry::set_outcome(Node* node, std::uint64_t start, Outcome outcome) {
  std::unique_lock lock(mutex_);
  if (!poisoned_ && node->second.starts == start) {
    // Held, hence not listed: the cost of finished entries does not change.
    node->second.outcome = std::move(outcome);
  }
}

ProgressRegistry::Hold ProgressRegistry::hold(std::string_view id) {
  std::unique_lock lock(mutex_);
  if (poisoned_) {
    return Hold();
  }
  try {
    auto entry = entries_.find(id);
    if (entry == entries_.end()) {
      entry = entries_.try_emplace(std::string(id)).first;
    }
    Node& node = *entry;
    unlist(node);
    node.second.holds += 1;
    return Hold(this, &node, node.second.starts);
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

ProgressRegistry::Hold ProgressRegistry::claim(std::string_view id, Outcome outcome) {
  Hold held = hold(id);
  if (held.held_) {
    Hold::Held& what = held.held_.get_deleter();
    std::unique_lock lock(mutex_);
    if (!poisoned_) {
      what.start = ++what.node->second.starts;
      what.node->second.outcome = std::move(outcome);
    }
  }
  return held;
}

void ProgressRegistry::release(Node* node) noexcept {
  std::unique_lock lock(mutex_);
  if (poisoned_) {
    return;
  }
  node->second.holds -= 1;
  if (node->second.holds > 0) {
    return;
  }
  if (!node->second.visible()) {
    // Held but never written (the transfer failed before its first record): as if never there.
    entries_.erase(entries_.find(node->first));
    return;
  }
  make_newest(*node);
  evict(*node);
}

boost::system::result<void, RegistryError> ProgressRegistry::set(std::string id, std::uint64_t bytes,
                                                                 std::optional<std::uint64_t> total) {
  {
    std::unique_lock lock(mutex_);
    if (!poisoned_) {
      try {
        // An existing key is found without touching `id`; a new one is moved into its node.
        auto [entry, inserted] = entries_.try_emplace(std::move(id));
        Node& node = *entry;
        node.second.progress = FileProgress{total, bytes};
        node.second.recorded = true;
        if (node.second.holds == 0) {
          make_newest(node);
          if (inserted) {
            evict(node);
          }
        }
      } catch (...) {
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
  auto found = look(id);
  if (!found) {
    return std::move(found).error();
  }
  if (!*found) {
    return std::optional<FileProgress>();
  }
  return (*found)->progress;
}

boost::system::result<std::optional<Snapshot>, RegistryError> ProgressRegistry::look(
    std::string_view id) const {
  {
    std::shared_lock lock(mutex_);
    if (!poisoned_) {
      const auto entry = entries_.find(id);
      if (entry == entries_.end() || !entry->second.visible()) {
        return std::optional<Snapshot>();
      }
      Snapshot snapshot;
      if (entry->second.recorded) {
        snapshot.progress = entry->second.progress;
      }
      snapshot.outcome = entry->second.outcome;
      return std::optional<Snapshot>(std::move(snapshot));
    }
  }
  return RegistryError{"Failed to get progress: " + std::string(poison_text)};
}

std::size_t ProgressRegistry::finished_cost() const {
  std::shared_lock lock(mutex_);
  return finished_cost_;
}

void ProgressRegistry::make_newest(Node& node) noexcept {
  if (node.second.listed) {
    if (newest_ == &node) {
      return;
    }
    unlist(node);
  }
  node.second.older = newest_;
  node.second.newer = nullptr;
  if (newest_ != nullptr) {
    newest_->second.newer = &node;
  } else {
    oldest_ = &node;
  }
  newest_ = &node;
  node.second.listed = true;
  finished_cost_ += cost_of(node);
}

void ProgressRegistry::unlist(Node& node) noexcept {
  if (!node.second.listed) {
    return;
  }
  Entry& entry = node.second;
  (entry.older != nullptr ? entry.older->second.newer : oldest_) = entry.newer;
  (entry.newer != nullptr ? entry.newer->second.older : newest_) = entry.older;
  entry.older = nullptr;
  entry.newer = nullptr;
  entry.listed = false;
  finished_cost_ -= cost_of(node);
}

void ProgressRegistry::evict(const Node& keep) {
  while (finished_cost_ > budget_ && oldest_ != nullptr && oldest_ != &keep) {
    Node& node = *oldest_;
    unlist(node);
    entries_.erase(entries_.find(node.first));
  }
}

void ProgressRegistry::poison_for_testing() {
  std::unique_lock lock(mutex_);
  poisoned_ = true;
}

}  // namespace portwick::model
