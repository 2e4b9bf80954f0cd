// The progress registry, which maps a transfer identifier (any string, compared byte for byte) to the
// progress recorded for it and, for a transfer started asynchronously, what became of it.
//
// What identifiers may cost is bounded: entries of finished transfers are kept within a budget of bytes
// (the identifier's length plus a fixed amount per entry), and when a new finished entry passes it, the
// entries that finished longest ago are removed first. Entries of running transfers are never removed (a
// running transfer holds its identifier: ProgressRegistry::Hold) and do not count against the budget; they
// are bounded by the requests that carry them. Within the budget, which holds some hundred thousand entries
// of ordinary identifiers, an entry stays until the process ends, as before.
//
// The registry is guarded by one reader-writer lock held for a single map operation. The lock carries a
// poisoned flag, set when a writer fails (throws) while holding it; from then on every operation reports an
// error instead of touching the map.
#pragma once

#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/model/string_hash.hpp"

namespace portwick::model {

struct FileProgress {
  std::optional<std::uint64_t> total;  // size of the whole transfer, when known
  std::uint64_t bytes = 0;             // bytes transferred so far

  friend bool operator==(const FileProgress&, const FileProgress&) = default;
};

// What became of a transfer started asynchronously (POST "/request" with "Prefer: respond-async"): waiting
// for a turn, running, or ended with success or with the text a one-call reply would have carried. A
// transfer started the one-call way has none.
enum class Phase : unsigned char { none, queued, running, succeeded, failed };

struct Outcome {
  Phase phase = Phase::none;
  std::string error;  // the failure's text, for Phase::failed

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// An entry as a whole: its progress (none while no transfer has recorded any) and its outcome.
struct Snapshot {
  std::optional<FileProgress> progress;
  Outcome outcome;
};

// A failure of the registry; `text` is its display text.
struct RegistryError {
  std::string text;
};

class ProgressRegistry {
  struct Entry;
  using Node = std::pair<const std::string, Entry>;
  struct Entry {
    FileProgress progress;
    bool recorded = false;     // written by set(); until then get() does not find it
    bool listed = false;       // in the list of finished entries (recorded, and no holds)
    Outcome outcome;           // changed only while held, so that its cost does not change while listed
    unsigned holds = 0;        // running transfers that hold the identifier
    std::uint64_t starts = 0;  // transfers started under the identifier (claim()): the newest owns outcome
    // Whether look() finds the entry (and whether it is kept once no transfer holds it): something was
    // recorded, or a transfer started asynchronously has an outcome.
    bool visible() const noexcept { return recorded || outcome.phase != Phase::none; }
    // The list of finished entries, oldest first.
    Node* older = nullptr;
    Node* newer = nullptr;
  };
  using Map = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

 public:
  // The bytes that finished entries may cost together: 16 MiB.
  static constexpr std::size_t default_budget = std::size_t{16} << 20;
  // What an entry costs besides its identifier's bytes (map node, bucket, allocator overhead).
  static constexpr std::size_t entry_overhead = 128;

  explicit ProgressRegistry(std::size_t budget = default_budget) : budget_(budget) {}
  ProgressRegistry(const ProgressRegistry&) = delete;
  ProgressRegistry& operator=(const ProgressRegistry&) = delete;

  // A running transfer's claim on its identifier, from its start until it returns: while any is held, the
  // entry of that identifier is not removed to keep the budget. Releasing the last one makes the entry a
  // finished one (the newest). Movable; the registry must outlive it.
  class Hold {
   public:
    Hold() = default;

    // Sets the outcome of the held identifier (replacing the one of an earlier transfer). An entry with an
    // outcome other than none is found by look() even before any progress is recorded, and is kept (within
    // the budget) once released. Does nothing on an empty hold or a poisoned registry, and once a later
    // transfer has claimed the identifier (its outcome is not overwritten by an older one ending).
    void set_outcome(Outcome outcome);

   private:
    friend class ProgressRegistry;
    // What the hold holds; releasing it (when the pointer goes) lets go of the entry.
    struct Held {
      Node* node;
      std::uint64_t start;  // the entry's `starts` when this hold was taken or made its claim
      void operator()(ProgressRegistry* registry) const noexcept { registry->release(node); }
    };
    Hold(ProgressRegistry* registry, Node* node, std::uint64_t start) noexcept
        : held_(registry, Held{node, start}) {}

    std::unique_ptr<ProgressRegistry, Held> held_;
  };

  // Holds `id` for a running transfer (see Hold). Does not make an entry visible: get() finds it only once
  // set() has written it. With the lock poisoned, the hold is empty.
  Hold hold(std::string_view id);

  // Holds `id` for a transfer being started and makes `outcome` its outcome: the identifier is used again,
  // so the outcome an earlier transfer under it left, or will leave when it ends, is replaced for good.
  Hold claim(std::string_view id, Outcome outcome);

  // Makes the entry of `id` exactly {total, bytes}, created or replaced. Fails only when the lock is
  // poisoned ("Failed to set progress: poisoned lock: another task failed inside"); the entry is then left
  // as it was. Allocates nothing but the map node of a new identifier (the key is moved into it). An entry
  // that no transfer holds counts as finished just now; entries that finished earlier may be removed to keep
  // the budget, never this one.
  boost::system::result<void, RegistryError> set(std::string id, std::uint64_t bytes,
                                                 std::optional<std::uint64_t> total);

  // A copy of the entry of `id`, or none when the identifier was never set (or its finished entry was
  // removed to keep the budget). Fails only when the lock is poisoned ("Failed to get progress: poisoned
  // lock: another task failed inside").
  boost::system::result<std::optional<FileProgress>, RegistryError> get(std::string_view id) const;

  // The entry of `id` with its outcome: none when neither progress nor an outcome was ever set (or the
  // finished entry was removed to keep the budget). Fails as get() does.
  boost::system::result<std::optional<Snapshot>, RegistryError> look(std::string_view id) const;

  // What the finished entries cost now, in bytes as the budget counts them (for tests and benchmarks).
  std::size_t finished_cost() const;

  // Sets the poisoned flag as a writer failing inside the lock would. For tests of the error paths only.
  void poison_for_testing();

 private:
  static std::size_t cost_of(const Node& node) noexcept {
    return node.first.size() + node.second.outcome.error.size() + entry_overhead;
  }
  // Appends `node` as the newest finished entry, or moves it there. Lock held for writing.
  void make_newest(Node& node) noexcept;
  void unlist(Node& node) noexcept;
  // Removes the oldest finished entries, `keep` aside, while they cost more than the budget.
  void evict(const Node& keep);
  void release(Node* node) noexcept;
  void set_outcome(Node* node, std::uint64_t start, Outcome outcome);

  const std::size_t budget_;
  mutable std::shared_mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  Map entries_;            // guarded by mutex_
  Node* oldest_ = nullptr;
  Node* newest_ = nullptr;
  std::size_t finished_cost_ = 0;
};

}  // namespace portwick::model
