#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <thread>

#include "lib/sys/blocking.hpp"
#include "lib/sys/http_status.hpp"
#include "lib/sys/os_error.hpp"

namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(sys::os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(sys::os_error_text(boost::system::error_code(ENOENT, boost::system::system_category())),
            "No such file or directory (os error 2)");
}

TEST(StatusDisplay, StandardPhrasesAndUnknownCodes) {
  EXPECT_EQ(sys::status_display(404), "404 Not Found");
  EXPECT_EQ(sys::status_display(403), "403 Forbidden");
  EXPECT_EQ(sys::status_display(203), "203 Non-Authoritative Information");
  EXPECT_EQ(sys::status_display(599), "599 <unknown status code>");
  EXPECT_TRUE(sys::reason_phrase(299).empty());
}

TEST(RunBlocking, RunsOffTheCallerThreadAndResumesOnIt) {
  boost::asio::io_context io;
  std::thread::id worker;
  std::thread::id resumed;
  int value = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        value = co_await sys::run_blocking([&] {
          worker = std::this_thread::get_id();
          return 42;
        });
        resumed = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(resumed, std::this_thread::get_id());
}

}  // namespace
