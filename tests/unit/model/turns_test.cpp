// The turns that bound the transfers started asynchronously: their order, their fairness between pages,
// and the places quiet transfers lend.
#include "src/model/turns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/loop.hpp"

namespace {

namespace net = boost::asio;
namespace model = portwick::model;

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
    test_support::settle(context, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  stop[2].emit(net::cancellation_type::terminal);  // the first waiter leaves
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<int>{0, 1, -2}));
  held[1].reset();  // a turn given back goes to the longest waiter left
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<int>{0, 1, -2, 3}));
  held[0].reset();
  test_support::settle(context, std::chrono::milliseconds(20));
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
    test_support::settle(context, std::chrono::milliseconds(5));
  };
  for (const char* origin : {"a", "a", "a", "a", "b"}) {
    take(origin);
  }
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a"}));
  // The page with no running turn is served before the older waiters of the page that runs two.
  held[0].reset();
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b"}));
  // A quiet transfer lends its turn: the next waiter runs, and lending twice lends one turn.
  held[1]->lend();
  held[1]->lend();
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b", "a"}));
  EXPECT_EQ(turns.running(), 2u);
  // Taken back without waiting, past the bound; a lent turn given back frees nothing more.
  held[1]->reclaim();
  EXPECT_EQ(turns.running(), 3u);
  held[1]->lend();
  held[1].reset();
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(turns.running(), 2u);
  held[2].reset();
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_EQ(started, (std::vector<std::string>{"a", "a", "b", "a", "a"}));
  held.clear();
  EXPECT_EQ(turns.running(), 0u);
  context.stop();
}

}  // namespace
