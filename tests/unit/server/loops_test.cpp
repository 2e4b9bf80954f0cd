/*
 * Pins how work is shared out among event loops: connections keep to the first, transfers rotate
 * through the list, and an empty list is refused.
 */
#include "src/server/loops.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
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
  // The third transfer wraps round to the first loop, and asking for the connection loop never
  // advances the turn.
  EXPECT_TRUE(loops.next_transfer() == a);
  EXPECT_TRUE(loops.connections() == a);
}

TEST(Loops, NeedsALoop) {
  EXPECT_THROW(Loops({}), std::invalid_argument);
}

}  // namespace
}  // namespace portwick::server
