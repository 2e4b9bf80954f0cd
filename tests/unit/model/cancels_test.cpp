// The cancel registry: a cancel ends the waits of the identifier it names, and only those.
#include "src/model/cancels.hpp"

#include <gtest/gtest.h>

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
  test_support::settle(context, std::chrono::milliseconds(20));
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(registry.cancel("a"), 2u);
  EXPECT_EQ(registry.cancel("a"), 0u);  // already named
  EXPECT_EQ(registry.cancel("A"), 0u);
  test_support::settle(context, std::chrono::milliseconds(50));
  EXPECT_EQ(ended, (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(a1.cancelled());
  EXPECT_FALSE(b.cancelled());
  // A cancel before the wait begins is not lost.
  auto c = registry.enter("c", context.get_executor());
  EXPECT_EQ(registry.cancel("c"), 1u);
  bool c_ended = false;
  net::co_spawn(context, c.wait(), [&](std::exception_ptr failure) { c_ended = !failure; });
  test_support::settle(context, std::chrono::milliseconds(50));
  EXPECT_TRUE(c_ended);
  // A ticket that left is not counted.
  { auto gone = registry.enter("d", context.get_executor()); }
  EXPECT_EQ(registry.cancel("d"), 0u);
  context.stop();
}

}  // namespace
