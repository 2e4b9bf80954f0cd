#include "src/model/app_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using portwick::model::AppState;
using portwick::model::FileProgress;

// "00000042": eight digits, to overwrite the start of a long identifier.
std::string fmt_index(int i) {
  std::string text = std::to_string(i);
  return std::string(8 - text.size(), '0') + text;
}

std::optional<FileProgress> read(const AppState& state, std::string_view id) {
  auto found = state.get_progress(id);
  EXPECT_TRUE(found.has_value()) << found.error().text;
  return found.has_value() ? *found : std::nullopt;
}

TEST(ProgressRegistry, LastWriteWinsWithoutMerging) {
  AppState state;
  EXPECT_EQ(read(state, "a"), std::nullopt);

  struct Step {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
  };
  for (const Step step : {Step{0, std::nullopt}, Step{10, 100}, Step{5, std::nullopt}}) {
    ASSERT_TRUE(state.set_progress("a", step.bytes, step.total).has_value());
    EXPECT_EQ(read(state, "a"), (FileProgress{step.total, step.bytes}));
  }
}

TEST(ProgressRegistry, KeysCompareByteForByte) {
  AppState state;
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(state.set_progress("a", 1, 2).has_value());
  ASSERT_TRUE(state.set_progress("", 3, std::nullopt).has_value());
  ASSERT_TRUE(state.set_progress(with_nul, 4, 4).has_value());

  EXPECT_EQ(read(state, "a"), (FileProgress{2, 1}));
  EXPECT_EQ(read(state, ""), (FileProgress{std::nullopt, 3}));
  EXPECT_EQ(read(state, with_nul), (FileProgress{4, 4}));
  for (const std::string_view absent : {"A", " a", "a ", "ab"}) {
    EXPECT_EQ(read(state, absent), std::nullopt) << absent;
  }
}

TEST(ProgressRegistry, CopiesShareTheRegistry) {
  AppState state;
  const AppState copy = state;
  ASSERT_TRUE(copy.set_progress("done", 7, 7).has_value());
  EXPECT_EQ(read(state, "done"), (FileProgress{7, 7}));
}

// Each writer stores pairs whose total always equals bytes + 1, so a reader seeing anything else has seen a
// half-written entry.
TEST(ProgressRegistry, ConcurrentWritersAndReaders) {
  AppState state;
  constexpr std::uint64_t rounds = 20'000;
  auto writer = [&state](std::string id, std::uint64_t base) {
    for (std::uint64_t i = 0; i <= rounds; ++i) {
      ASSERT_TRUE(state.set_progress(id, base + i, base + i + 1).has_value());
    }
  };
  std::uint64_t torn = 0;
  std::thread reader([&] {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      const auto entry = state.get_progress("shared");
      if (entry.has_value() && entry->has_value() && (*entry)->total != (*entry)->bytes + 1) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  writers.emplace_back(writer, "shared", 0);
  writers.emplace_back(writer, "shared", 1'000'000);
  writers.emplace_back(writer, "x", 0);
  writers.emplace_back(writer, "y", 5'000'000);
  for (auto& t : writers) {
    t.join();
  }
  reader.join();

  EXPECT_EQ(torn, 0u);
  const auto shared = read(state, "shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->bytes == rounds || shared->bytes == 1'000'000 + rounds) << shared->bytes;
  EXPECT_EQ(shared->total, shared->bytes + 1);
  EXPECT_EQ(read(state, "x"), (FileProgress{rounds + 1, rounds}));
  EXPECT_EQ(read(state, "y"), (FileProgress{5'000'000 + rounds + 1, 5'000'000 + rounds}));
}

TEST(ProgressRegistry, PoisonedLockFailsBothOperations) {
  AppState state;
  ASSERT_TRUE(state.set_progress("a", 1, 2).has_value());
  const AppState other = state;
  state.poison_for_testing();

  const auto set = other.set_progress("a", 3, 4);
  ASSERT_TRUE(set.has_error());
  EXPECT_EQ(set.error().text, "Failed to set progress: poisoned lock: another task failed inside");
  for (const std::string_view id : {"a", "never"}) {
    const auto got = other.get_progress(id);
    ASSERT_TRUE(got.has_error()) << id;
    EXPECT_EQ(got.error().text, "Failed to get progress: poisoned lock: another task failed inside");
  }
}

// --- The budget of finished entries ------------------------------------------------------------------------

using portwick::model::ProgressRegistry;

// Identifiers of 32 bytes: "<name>" padded with dots, so that every entry costs the same.
std::string id32(const std::string& name) {
  return name + std::string(32 - name.size(), '.');
}
constexpr std::size_t kCost32 = 32 + ProgressRegistry::entry_overhead;

bool found(const AppState& state, const std::string& id) {
  return read(state, id).has_value();
}

TEST(ProgressBudget, TheOldestFinishedEntriesGoFirst) {
  const AppState state(4 * kCost32);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(state.set_progress(id32("f" + std::to_string(i)), 5, 5).has_value());
    EXPECT_LE(state.registry()->finished_cost(), 4 * kCost32);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(found(state, id32("f" + std::to_string(i))), i >= 6) << i;
  }
  // Writing an entry again makes it the newest: f6 outlives f7.
  ASSERT_TRUE(state.set_progress(id32("f6"), 6, 6).has_value());
  ASSERT_TRUE(state.set_progress(id32("g"), 1, 1).has_value());
  EXPECT_FALSE(found(state, id32("f7")));
  EXPECT_EQ(read(state, id32("f6")), (FileProgress{6, 6}));
}

// A running transfer's entry stays however old it is and however many others finish meanwhile; once it
// ends, it is the newest finished entry.
TEST(ProgressBudget, HeldEntriesStayAndFinishAsTheNewest) {
  const AppState state(3 * kCost32);
  const std::string running = id32("running");
  std::optional<ProgressRegistry::Hold> hold(state.hold_progress(running));
  ASSERT_TRUE(state.set_progress(running, 0, std::nullopt).has_value());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(state.set_progress(id32("o" + std::to_string(i)), 1, 1).has_value());
    ASSERT_TRUE(state.set_progress(running, i + 1, 100).has_value());
  }
  EXPECT_EQ(read(state, running), (FileProgress{100, 20}));
  // Held entries do not count against the budget.
  EXPECT_EQ(state.registry()->finished_cost(), 3 * kCost32);

  hold.reset();
  EXPECT_EQ(read(state, running), (FileProgress{100, 20}));
  EXPECT_FALSE(found(state, id32("o17")));
  EXPECT_TRUE(found(state, id32("o18")));
  EXPECT_TRUE(found(state, id32("o19")));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(state.set_progress(id32("p" + std::to_string(i)), 1, 1).has_value());
  }
  EXPECT_FALSE(found(state, running));
}

// Two transfers under one identifier: the entry is finished only when both have ended.
TEST(ProgressBudget, AnIdentifierHeldTwiceFinishesWithItsLastHold) {
  const AppState state(1 * kCost32);
  const std::string id = id32("twice");
  auto first = state.hold_progress(id);
  std::optional<ProgressRegistry::Hold> second(state.hold_progress(id));
  ASSERT_TRUE(state.set_progress(id, 1, 2).has_value());
  second.reset();
  ASSERT_TRUE(state.set_progress(id32("other"), 1, 1).has_value());
  ASSERT_TRUE(state.set_progress(id32("another"), 1, 1).has_value());
  EXPECT_EQ(read(state, id), (FileProgress{2, 1}));
  // A moved hold is still the one hold.
  ProgressRegistry::Hold moved = std::move(first);
  ASSERT_TRUE(state.set_progress(id32("third"), 1, 1).has_value());
  EXPECT_EQ(read(state, id), (FileProgress{2, 1}));
}

// A transfer that fails before its first record leaves no entry behind, and one held but unwritten is not
// found meanwhile.
TEST(ProgressBudget, AHoldAloneShowsNothingAndLeavesNothing) {
  const AppState state;
  {
    const auto hold = state.hold_progress("early");
    EXPECT_FALSE(found(state, "early"));
  }
  EXPECT_FALSE(found(state, "early"));
  EXPECT_EQ(state.registry()->finished_cost(), 0u);
  // An earlier transfer's entry under the same identifier stays as it was.
  ASSERT_TRUE(state.set_progress("kept", 3, 9).has_value());
  { const auto hold = state.hold_progress("kept"); }
  EXPECT_EQ(read(state, "kept"), (FileProgress{9, 3}));
}

// Large identifiers cost by their size: with the default budget, 300 identifiers of 1 MiB keep at most
// 16 MiB of finished entries, and the newest of them is always kept.
TEST(ProgressBudget, LargeIdentifiersAreBoundedByTheirBytes) {
  const AppState state;
  std::string id(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) {
    id.replace(0, 8, fmt_index(i));
    const auto hold = state.hold_progress(id);
    ASSERT_TRUE(state.set_progress(id, 1, 1).has_value());
  }
  EXPECT_LE(state.registry()->finished_cost(), ProgressRegistry::default_budget);
  EXPECT_GE(state.registry()->finished_cost(), ProgressRegistry::default_budget - (2u << 20));
  EXPECT_TRUE(found(state, id));
}

TEST(ProgressBudget, HoldsOfAPoisonedRegistryAreEmpty) {
  const AppState state;
  state.poison_for_testing();
  const auto hold = state.hold_progress("a");
  EXPECT_TRUE(state.get_progress("a").has_error());
}

}  // namespace
