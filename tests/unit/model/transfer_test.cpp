// A transfer's own share of the state, from AppState::start to its end: its entry, its cancel ticket, its
// place in the budget of asynchronous transfers and its turn.
#include "src/model/transfer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "src/model/app_state.hpp"

namespace {

namespace net = boost::asio;
namespace model = portwick::model;

constexpr std::size_t kLeast = portwick::model::Budget::least;

std::optional<model::Snapshot> look(const model::AppState& state, std::string_view id) {
  auto found = state.registry.look(id);
  EXPECT_TRUE(found.has_value());
  return found.has_value() ? *found : std::nullopt;
}

TEST(Transfer, InItsCallItClaimsItsEntryRecordsThereAndLeavesNothingWhenItRecordedNothing) {
  net::io_context context;
  const auto state = std::make_shared<model::AppState>();
  {
    // An asynchronous transfer left an outcome under the identifier; a new start drops it for good.
    auto earlier = state->registry.claim("a", model::Outcome{model::Phase::queued, {}});
    model::Transfer transfer = *state->start("a", context.get_executor());
    EXPECT_EQ(transfer.id(), "a");
    earlier.set_outcome(model::Outcome{model::Phase::failed, "earlier"});
    EXPECT_EQ(look(*state, "a"), std::nullopt);
    EXPECT_EQ(transfer.progress(), std::nullopt);
    ASSERT_TRUE(transfer.record(3, 9).has_value());
    EXPECT_EQ(transfer.progress(), (model::FileProgress{9, 3}));
    transfer.finish("why");
    EXPECT_EQ(look(*state, "a")->outcome.phase, model::Phase::none)
        << "a one-call transfer records no outcome";
  }
  EXPECT_EQ(look(*state, "a")->progress, (model::FileProgress{9, 3}));
  { const model::Transfer unused = *state->start("b", context.get_executor()); }
  EXPECT_EQ(look(*state, "b"), std::nullopt);
  // A record through a recorder that outlives the transfer and the state still lands.
  std::optional<portwick::model::Recorder> recorder;
  {
    const auto other = std::make_shared<model::AppState>();
    recorder.emplace(other->start("c", context.get_executor())->recorder());
  }
  EXPECT_TRUE(recorder->record(1, 2).has_value());
}

TEST(Transfer, AsynchronouslyItIsQueuedHoldsItsPlaceAndRecordsItsOutcomeAtTheEnd) {
  net::io_context context;
  const auto state =
      std::make_shared<model::AppState>(model::ProgressRegistry::default_budget, 1, 2 * kLeast + 100);
  std::optional<model::Transfer> a = state->start("a", context.get_executor(), 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(look(*state, "a")->outcome.phase, model::Phase::queued);
  EXPECT_EQ(look(*state, "a")->progress, (model::FileProgress{std::nullopt, 0}));
  EXPECT_EQ(state->async_line.left(), kLeast + 100);
  // What a transfer keeps past the least place is taken whole; then only the exact need fits.
  std::optional<model::Transfer> b = state->start("b", context.get_executor(), kLeast + 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(state->async_line.left(), 99u);
  EXPECT_FALSE(state->start("c", context.get_executor(), 100));
  EXPECT_EQ(look(*state, "c"), std::nullopt) << "no room: nothing done";
  std::optional<model::Transfer> d = state->start("d", context.get_executor(), 99);
  ASSERT_TRUE(d);
  EXPECT_EQ(state->async_line.left(), 0u);
  d.reset();
  EXPECT_EQ(state->async_line.left(), 99u);

  bool ran = false;
  net::co_spawn(
      context,
      [&]() -> net::awaitable<void> {
        co_await a->take_turn("page");
        EXPECT_EQ(look(*state, "a")->outcome.phase, model::Phase::running);
        EXPECT_EQ(state->turns.running(), 1u);
        a->finish(std::nullopt);
        EXPECT_EQ(state->turns.running(), 0u);
        co_await b->take_turn("page");
        b->finish("why");
        ran = true;
      },
      [](const std::exception_ptr& failure) { EXPECT_FALSE(failure); });
  context.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(ran);
  EXPECT_EQ(look(*state, "a")->outcome, (model::Outcome{model::Phase::succeeded, {}}));
  EXPECT_EQ(look(*state, "b")->outcome, (model::Outcome{model::Phase::failed, "why"}));
  EXPECT_EQ(state->async_line.left(), 2 * kLeast + 100) << "finish gives the places back";
}

TEST(Transfer, ACancelNamingItEndsItsWaitOnItsLoop) {
  net::io_context context;
  const auto state = std::make_shared<model::AppState>();
  net::io_context other;
  state->set_transfer_loops([&other] { return other.get_executor(); });
  model::Transfer in_call = *state->start("x", context.get_executor());
  model::Transfer apart = *state->start("x", context.get_executor(), 1);
  EXPECT_EQ(in_call.executor(), context.get_executor());
  EXPECT_EQ(apart.executor(), other.get_executor());
  int ended = 0;
  for (model::Transfer* transfer : {&in_call, &apart}) {
    net::co_spawn(transfer->executor(), transfer->cancelled(),
                  [&](const std::exception_ptr& failure) { ended += failure ? 100 : 1; });
  }
  EXPECT_EQ(state->cancels.cancel("x"), 2u);
  context.run_for(std::chrono::seconds(5));
  other.run_for(std::chrono::seconds(5));
  EXPECT_EQ(ended, 2);
}

}  // namespace
