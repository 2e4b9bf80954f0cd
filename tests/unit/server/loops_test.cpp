/*
 * Checks that connections() keeps to the first executor while next_transfer() rotates over the
 * list, and that loop_count() bounds the core count by the descriptor limit.
 */
#include "src/server/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <stdexcept>

namespace portwick::server {
namespace {

TEST(Loops, ConnectionsStayOnTheFirstLoopWhileTransfersGoToEveryLoopInTurn) {
  boost::asio::io_context first;
  boost::asio::io_context second;
  Loops loops({first.get_executor(), second.get_executor()});
  const boost::asio::any_io_executor a = first.get_executor();
  const boost::asio::any_io_executor b = second.get_executor();
  EXPECT_TRUE(loops.connections() == a);
  EXPECT_TRUE(loops.next_transfer() == a);
  EXPECT_TRUE(loops.next_transfer() == b);
  EXPECT_TRUE(loops.next_transfer() == a);
  // Asked again after three transfers (a, b, a), so a rotation shared with connections() would
  // show here as b.
  EXPECT_TRUE(loops.connections() == a);
}

TEST(Loops, NeedsALoop) {
  EXPECT_THROW(Loops({}), std::invalid_argument);
}

// One loop per core, unless the descriptor limit affords fewer; never none.
TEST(LoopCount, CoresBoundedByDescriptors) {
  struct Case {
    unsigned cores;
    std::uint64_t limit;
    unsigned expected;
  };
  // With 16 cores, a limit of 256 affords 4 loops, while 32 and 4 both end at the floor of 1.
  const Case cases[] = {
      {2, 1048576, 2},      {16, 1048576, 16}, {16, 256, 4},
      {16, 32, 1},          {16, 4, 1},        {0, 1048576, 1},  // the core count unknown
      {16, UINT64_MAX, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loop_count(c.cores, c.limit), c.expected) << c.cores << " cores, limit " << c.limit;
  }
}

}  // namespace
}  // namespace portwick::server
