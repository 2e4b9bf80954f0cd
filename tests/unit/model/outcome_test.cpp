// Outcomes of transfers started asynchronously (kept in the progress registry's entries, within its
// budget), the cancel registry and the turns that bound asynchronous transfers.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "src/model/cancels.hpp"
#include "src/model/registry.hpp"
#include "src/model/turns.hpp"

namespace {

namespace net = boost::asio;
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

// Runs what is ready on `context` for a while (it may have run out of work before).
void run_for(net::io_context& context, std::chrono::milliseconds time) {
  context.restart();
  context.run_for(time);
}

TEST(Cancels, CancelEndsTheWaitsOfItsIdentifierOnly) {
  net::io_context context;
  model::CancelRegistry registry;
  std::vector<std::string> ended;
  auto a1 = registry.enter("a", context.get_executor());
  auto a2 = registry.enter("a", context.get_executor());
  auto b = registry.enter("b", context.get_executor());
  for (auto* ticket : {&a1, &a2, &b}) {
    net::co_spawn(context, ticket->wait(), [&, ticket](std::exception_ptr failure) {
      ended.push_back(failure ? "aborted" : (ticket == &b ? "b" : "a"));
    });
  }
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(registry.cancel("a"), 2u);
  EXPECT_EQ(registry.cancel("a"), 0u);  // already named
  EXPECT_EQ(registry.cancel("A"), 0u);
  run_for(context, std::chrono::milliseconds(50));
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(a1.cancelled());
  EXPECT_FALSE(b.cancelled());
  // A cancel before the wait begins is not lost.
  auto c = registry.enter("c", context.get_executor());
  EXPECT_EQ(registry.cancel("c"), 1u);
  bool c_ended = false;
  net::co_spawn(context, c.wait(), [&](std::exception_ptr failure) { c_ended = !failure; });
  run_for(context, std::chrono::milliseconds(50));
  EXPECT_TRUE(c_ended);
  // A ticket that left is not counted.
  { auto gone = registry.enter("d", context.get_executor()); }
  EXPECT_EQ(registry.cancel("d"), 0u);
  context.stop();
}

TEST(Turns, PastTheBoundTransfersWaitInOrderAndACancelledWaiterLeavesTheLine) {
  net::io_context context;
  model::Turns turns(2);
  std::vector<int> started;
  std::vector<std::optional<model::Turns::Turn>> held(5);
  std::vector<net::cancellation_signal> stop(5);
  for (int i = 0; i < 5; ++i) {
    net::co_spawn(context, turns.take(),
                  net::bind_cancellation_slot(stop[i].slot(),
                                              [&, i](std::exception_ptr failure, model::Turns::Turn turn) {
                                                if (!failure) {
                                                  started.push_back(i);
                                                  held[i].emplace(std::move(turn));
                                                } else {
                                                  started.push_back(-i);
                                                }
                                              }));
    run_for(context, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  stop[2].emit(net::cancellation_type::terminal);  // the first waiter leaves
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<int>{0, 1, -2}));
  held[1].reset();  // a turn given back goes to the longest waiter left
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<int>{0, 1, -2, 3}));
  held[0].reset();
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<int>{0, 1, -2, 3, 4}));
  held[3].reset();
  held[4].reset();
  context.stop();
}

TEST(Turns, AGivenBackTurnGoesToTheLeastServedPageAndQuietTransfersLendTheirs) {
  net::io_context context;
  model::Turns turns(2);
  std::vector<std::string> started;
  std::vector<std::optional<model::Turns::Turn>> held;
  const auto take = [&](std::string origin) {
    net::co_spawn(context, turns.take(origin),
                  [&, origin](std::exception_ptr failure, model::Turns::Turn turn) {
                    ASSERT_FALSE(failure);
                    started.push_back(origin);
                    held.emplace_back(std::move(turn));
                  });
    run_for(context, std::chrono::milliseconds(5));
  };
  for (const char* origin : {"a", "a", "a", "a", "b"}) {
    take(origin);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a"}));
  // The page with no running turn is served before the older waiters of the page that runs two.
  held[0].reset();
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b"}));
  // A quiet transfer lends its turn: the next waiter runs, and lending twice lends one turn.
  held[1]->lend();
  held[1]->lend();
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b", "a"}));
  EXPECT_EQ(turns.running(), 2u);
  // Taken back without waiting, past the bound; a lent turn given back frees nothing more.
  held[1]->reclaim();
  EXPECT_EQ(turns.running(), 3u);
  held[1]->lend();
  held[1].reset();
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(turns.running(), 2u);
  held[2].reset();
  run_for(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b", "a", "a"}));
  held.clear();
  EXPECT_EQ(turns.running(), 0u);
  context.stop();
}

}  // namespace
