#include "src/server/loops.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace portwick::server {
namespace {

TEST(PickLoop, TheFirstLoopFillsItsShareThenTheEmptiestTakesTheNext) {
  struct Case {
    std::vector<std::size_t> open;
    std::size_t share;
    std::size_t expected;
  };
  const std::array cases = {
      Case{{0, 0}, 16, 0},    // nothing open
      Case{{15, 0}, 16, 0},   // the first loop's last place
      Case{{16, 0}, 16, 1},   // its share is full
      Case{{16, 1}, 16, 1},   // the emptiest, not the next in turn
      Case{{16, 16}, 16, 0},  // a tie goes to the first
      Case{{20, 30}, 16, 0},  // spread connections ended on the second loop
      Case{{9, 4, 3}, 8, 2},  // three loops
      Case{{3}, 2, 0},        // one loop takes everything
      Case{{}, 16, 0},        // no counts at all
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pick_loop(c.open, c.share), c.expected)
        << "open " << ::testing::PrintToString(c.open) << ", share " << c.share;
  }
}

TEST(Loops, SeatsCountUntilTheirConnectionsLeave) {
  boost::asio::io_context first;
  boost::asio::io_context second;
  Loops loops({first.get_executor(), second.get_executor()});

  std::vector<Loops::Seat> seats;
  for (std::size_t i = 0; i < first_loop_share; ++i) {
    seats.push_back(loops.seat());
    ASSERT_EQ(seats.back().loop, 0u) << "connection " << i;
    EXPECT_TRUE(seats.back().executor == boost::asio::any_io_executor(first.get_executor()));
  }
  const Loops::Seat spread = loops.seat();
  EXPECT_EQ(spread.loop, 1u);
  EXPECT_TRUE(spread.executor == boost::asio::any_io_executor(second.get_executor()));

  // One connection of the first loop ends: its place is taken again before the second loop's next.
  loops.leave(seats.back());
  seats.pop_back();
  EXPECT_EQ(loops.seat().loop, 0u);
  EXPECT_EQ(loops.seat().loop, 1u);
  EXPECT_EQ(loops.seat().loop, 1u);
}

TEST(Loops, TransfersGoToEveryLoopInTurn) {
  boost::asio::io_context first;
  boost::asio::io_context second;
  Loops loops({first.get_executor(), second.get_executor()});
  const boost::asio::any_io_executor a = first.get_executor();
  const boost::asio::any_io_executor b = second.get_executor();
  // Connections held on the first loop do not change where transfers go.
  (void)loops.seat();
  EXPECT_TRUE(loops.next_transfer() == a);
  EXPECT_TRUE(loops.next_transfer() == b);
  EXPECT_TRUE(loops.next_transfer() == a);
}

TEST(Loops, NeedsALoop) {
  EXPECT_THROW(Loops({}), std::invalid_argument);
}

}  // namespace
}  // namespace portwick::server
