#include "src/model/registry.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using portwick::model::FileProgress;
using portwick::model::ProgressRegistry;

// "00000042": eight digits, to overwrite the start of a long identifier.
std::string fmt_index(int i) {
  std::string text = std::to_string(i);
  return std::string(8 - text.size(), '0') + text;
}

std::optional<FileProgress> read(const ProgressRegistry& registry, std::string_view id) {
  auto found = registry.get(id);
  EXPECT_TRUE(found.has_value()) << found.error().text;
  return found.has_value() ? *found : std::nullopt;
}

TEST(ProgressRegistry, LastWriteWinsWithoutMerging) {
  ProgressRegistry registry;
  EXPECT_EQ(read(registry, "a"), std::nullopt);

  struct Step {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
  };
  for (const Step step : {Step{0, std::nullopt}, Step{10, 100}, Step{5, std::nullopt}}) {
    ASSERT_TRUE(registry.set("a", step.bytes, step.total).has_value());
    EXPECT_EQ(read(registry, "a"), (FileProgress{step.total, step.bytes}));
  }
}

TEST(ProgressRegistry, KeysCompareByteForByte) {
  ProgressRegistry registry;
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(registry.set("a", 1, 2).has_value());
  ASSERT_TRUE(registry.set("", 3, std::nullopt).has_value());
  ASSERT_TRUE(registry.set(with_nul, 4, 4).has_value());

  EXPECT_EQ(read(registry, "a"), (FileProgress{2, 1}));
  EXPECT_EQ(read(registry, ""), (FileProgress{std::nullopt, 3}));
  EXPECT_EQ(read(registry, with_nul), (FileProgress{4, 4}));
  for (const std::string_view absent : {"A", " a", "a ", "ab"}) {
    EXPECT_EQ(read(registry, absent), std::nullopt) << absent;
  }
}

// Each writer stores pairs whose total always equals bytes + 1, so a reader seeing anything else has seen a
// half-written entry.
TEST(ProgressRegistry, ConcurrentWritersAndReaders) {
  ProgressRegistry registry;
  constexpr std::uint64_t rounds = 20'000;
  auto writer = [&registry](std::string id, std::uint64_t base) {
    for (std::uint64_t i = 0; i <= rounds; ++i) {
      ASSERT_TRUE(registry.set(id, base + i, base + i + 1).has_value());
    }
  };
  std::uint64_t torn = 0;
  std::thread reader([&] {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      const auto entry = registry.get("shared");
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
  const auto shared = read(registry, "shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->bytes == rounds || shared->bytes == 1'000'000 + rounds) << shared->bytes;
  EXPECT_EQ(shared->total, shared->bytes + 1);
  EXPECT_EQ(read(registry, "x"), (FileProgress{rounds + 1, rounds}));
  EXPECT_EQ(read(registry, "y"), (FileProgress{5'000'000 + rounds + 1, 5'000'000 + rounds}));
}

TEST(ProgressRegistry, PoisonedLockFailsBothOperations) {
  ProgressRegistry registry;
  ASSERT_TRUE(registry.set("a", 1, 2).has_value());
  registry.poison_for_testing();

  const auto set = registry.set("a", 3, 4);
  ASSERT_TRUE(set.has_error());
  EXPECT_EQ(set.error().text, "Failed to set progress: poisoned lock: another task failed inside");
  for (const std::string_view id : {"a", "never"}) {
    const auto got = registry.get(id);
    ASSERT_TRUE(got.has_error()) << id;
    EXPECT_EQ(got.error().text, "Failed to get progress: poisoned lock: another task failed inside");
  }
}

// --- The budget of finished entries ------------------------------------------------------------------------

// Identifiers of 32 bytes: "<name>" padded with dots, so that every entry costs the same.
std::string id32(const std::string& name) {
  return name + std::string(32 - name.size(), '.');
}
constexpr std::size_t kCost32 = 32 + ProgressRegistry::entry_overhead;

bool found(const ProgressRegistry& registry, const std::string& id) {
  return read(registry, id).has_value();
}

TEST(ProgressBudget, TheOldestFinishedEntriesGoFirst) {
  ProgressRegistry registry(4 * kCost32);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(registry.set(id32("f" + std::to_string(i)), 5, 5).has_value());
    EXPECT_LE(registry.finished_cost(), 4 * kCost32);
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(found(registry, id32("f" + std::to_string(i))), i >= 6) << i;
  }
  // Writing an entry again makes it the newest: f6 outlives f7.
  ASSERT_TRUE(registry.set(id32("f6"), 6, 6).has_value());
  ASSERT_TRUE(registry.set(id32("g"), 1, 1).has_value());
  EXPECT_FALSE(found(registry, id32("f7")));
  EXPECT_EQ(read(registry, id32("f6")), (FileProgress{6, 6}));
}

// A running transfer's entry stays however old it is and however many others finish meanwhile; once it
// ends, it is the newest finished entry.
TEST(ProgressBudget, HeldEntriesStayAndFinishAsTheNewest) {
  ProgressRegistry registry(3 * kCost32);
  const std::string running = id32("running");
  std::optional<ProgressRegistry::Hold> hold(registry.hold(running));
  ASSERT_TRUE(registry.set(running, 0, std::nullopt).has_value());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(registry.set(id32("o" + std::to_string(i)), 1, 1).has_value());
    ASSERT_TRUE(registry.set(running, i + 1, 100).has_value());
  }
  EXPECT_EQ(read(registry, running), (FileProgress{100, 20}));
  // Held entries do not count against the budget.
  EXPECT_EQ(registry.finished_cost(), 3 * kCost32);

  hold.reset();
  EXPECT_EQ(read(registry, running), (FileProgress{100, 20}));
  EXPECT_FALSE(found(registry, id32("o17")));
  EXPECT_TRUE(found(registry, id32("o18")));
  EXPECT_TRUE(found(registry, id32("o19")));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(registry.set(id32("p" + std::to_string(i)), 1, 1).has_value());
  }
  EXPECT_FALSE(found(registry, running));
}

// Two transfers under one identifier: the entry is finished only when both have ended.
TEST(ProgressBudget, AnIdentifierHeldTwiceFinishesWithItsLastHold) {
  ProgressRegistry registry(1 * kCost32);
  const std::string id = id32("twice");
  auto first = registry.hold(id);
  std::optional<ProgressRegistry::Hold> second(registry.hold(id));
  ASSERT_TRUE(registry.set(id, 1, 2).has_value());
  second.reset();
  ASSERT_TRUE(registry.set(id32("other"), 1, 1).has_value());
  ASSERT_TRUE(registry.set(id32("another"), 1, 1).has_value());
  EXPECT_EQ(read(registry, id), (FileProgress{2, 1}));
  // A moved hold is still the one hold.
  ProgressRegistry::Hold moved = std::move(first);
  ASSERT_TRUE(registry.set(id32("third"), 1, 1).has_value());
  EXPECT_EQ(read(registry, id), (FileProgress{2, 1}));
}

// A transfer that fails before its first record leaves no entry behind, and one held but unwritten is not
// found meanwhile.
TEST(ProgressBudget, AHoldAloneShowsNothingAndLeavesNothing) {
  ProgressRegistry registry;
  {
    const auto hold = registry.hold("early");
    EXPECT_FALSE(found(registry, "early"));
  }
  EXPECT_FALSE(found(registry, "early"));
  EXPECT_EQ(registry.finished_cost(), 0u);
  // An earlier transfer's entry under the same identifier stays as it was.
  ASSERT_TRUE(registry.set("kept", 3, 9).has_value());
  { const auto hold = registry.hold("kept"); }
  EXPECT_EQ(read(registry, "kept"), (FileProgress{9, 3}));
}

// Large identifiers cost by their size: with the default budget, 300 identifiers of 1 MiB keep at most
// 16 MiB of finished entries, and the newest of them is always kept.
TEST(ProgressBudget, LargeIdentifiersAreBoundedByTheirBytes) {
  ProgressRegistry registry;
  std::string id(1 << 20, 'x');
  for (int i = 0; i < 300; ++i) {
    id.replace(0, 8, fmt_index(i));
    const auto hold = registry.hold(id);
    ASSERT_TRUE(registry.set(id, 1, 1).has_value());
  }
  EXPECT_LE(registry.finished_cost(), ProgressRegistry::default_budget);
  EXPECT_GE(registry.finished_cost(), ProgressRegistry::default_budget - (2u << 20));
  EXPECT_TRUE(found(registry, id));
}

TEST(ProgressBudget, HoldsOfAPoisonedRegistryAreEmpty) {
  ProgressRegistry registry;
  registry.poison_for_testing();
  const auto hold = registry.hold("a");
  EXPECT_TRUE(registry.get("a").has_error());
}

// ---------------------------------------------------------------------------------------------------------
// Outcomes of transfers started asynchronously, kept in the entries within the registry's budget

namespace model = portwick::model;

std::optional<model::Snapshot> look(const model::ProgressRegistry& registry, std::string_view id) {
  auto found = registry.look(id);
  EXPECT_TRUE(found.has_value());
  return found.has_value() ? *found : std::nullopt;
}

TEST(Outcome, AnOutcomeAloneIsFoundAndOutlivesItsHold) {
  model::ProgressRegistry registry;
  {
    auto hold = registry.hold("a");
    hold.set_outcome(model::Outcome{model::Phase::queued, {}});
    auto seen = look(registry, "a");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->progress, std::nullopt);
    EXPECT_EQ(seen->outcome.phase, model::Phase::queued);
    // The one-call reading does not see it: no progress was recorded.
    EXPECT_EQ(*registry.get("a"), std::nullopt);
    hold.set_outcome(model::Outcome{model::Phase::failed, "why"});
  }
  auto seen = look(registry, "a");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->outcome, (model::Outcome{model::Phase::failed, "why"}));
}

TEST(Outcome, AnEntryOfTheOneCallWayHasNone) {
  model::ProgressRegistry registry;
  {
    auto hold = registry.hold("a");
    ASSERT_TRUE(registry.set("a", 3, 9).has_value());
  }
  auto seen = look(registry, "a");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->progress, (model::FileProgress{9, 3}));
  EXPECT_EQ(seen->outcome.phase, model::Phase::none);
  // A hold whose outcome is cleared and that records nothing leaves nothing, as before.
  { registry.hold("b").set_outcome(model::Outcome{}); }
  EXPECT_EQ(look(registry, "b"), std::nullopt);
}

// Two transfers under one identifier at once: the one started last owns the outcome, whichever ends last.
TEST(Outcome, TheNewestStartOwnsTheOutcome) {
  struct Case {
    const char* name;
    model::Outcome newer;         // what the newer start claims (none: the one-call way)
    model::Outcome newer_ending;  // what it records when it ends (none: nothing)
    model::Outcome seen;
  };
  const Case cases[] = {
      {"a one-call start over an asynchronous one", model::Outcome{}, model::Outcome{}, model::Outcome{}},
      {"an asynchronous start over another, still waiting", model::Outcome{model::Phase::queued, {}},
       model::Outcome{}, model::Outcome{model::Phase::queued, {}}},
      {"an asynchronous start over another, ended", model::Outcome{model::Phase::queued, {}},
       model::Outcome{model::Phase::failed, "why"}, model::Outcome{model::Phase::failed, "why"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::ProgressRegistry registry;
    {
      auto older = registry.claim("a", model::Outcome{model::Phase::queued, {}});
      older.set_outcome(model::Outcome{model::Phase::running, {}});
      auto newer = registry.claim("a", c.newer);
      ASSERT_TRUE(registry.set("a", 1, 2).has_value());
      if (c.newer_ending.phase != model::Phase::none) {
        newer.set_outcome(c.newer_ending);
      }
      // The older one ends after the newer one started, and after it ended.
      older.set_outcome(model::Outcome{model::Phase::succeeded, {}});
      newer = {};
      older.set_outcome(model::Outcome{model::Phase::failed, "older"});
    }
    auto seen = look(registry, "a");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->outcome, c.seen);
  }
  // A plain hold taken before a claim does not write over it either; one taken after it does (the
  // transfer's own).
  model::ProgressRegistry registry;
  auto before = registry.hold("b");
  auto claim = registry.claim("b", model::Outcome{model::Phase::queued, {}});
  auto after = registry.hold("b");
  before.set_outcome(model::Outcome{model::Phase::failed, "before"});
  EXPECT_EQ(look(registry, "b")->outcome.phase, model::Phase::queued);
  after.set_outcome(model::Outcome{model::Phase::running, {}});
  EXPECT_EQ(look(registry, "b")->outcome.phase, model::Phase::running);
}

TEST(Outcome, ErrorTextsCountAgainstTheBudget) {
  const std::size_t budget = 8 * (model::ProgressRegistry::entry_overhead + 2 + 1000);
  model::ProgressRegistry registry(budget);
  for (int i = 0; i < 100; ++i) {
    auto hold = registry.hold("e" + std::to_string(i % 10) + std::to_string(i / 10));
    hold.set_outcome(model::Outcome{model::Phase::failed, std::string(1000, 'x')});
  }
  EXPECT_LE(registry.finished_cost(), budget);
  EXPECT_GT(registry.finished_cost(), budget / 2);
  // The newest are kept, the oldest are gone.
  EXPECT_TRUE(look(registry, "e99"));
  EXPECT_FALSE(look(registry, "e00"));
}

}  // namespace
