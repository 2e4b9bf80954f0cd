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

}  // namespace
