// Flushing a file behind its writes: when a flush starts, that its failure reaches settle(), that it uses a
// descriptor of its own, that one flush runs on the pool at a time, and that its writer, even a cancelled
// one, ends only after it. A pipe stands for a file whose
// flush fails (the system cannot flush a pipe: EINVAL), which shows whether a flush ran at all.
#include "src/file/flush_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/zero_copy.hpp"
#include "tests/support/temp_dir.hpp"

namespace portwick::file {
namespace {

namespace net = boost::asio;

constexpr std::uint64_t kStep = 1000;

// What settle() gives: "<none>" or the error's text.
std::string settled(net::io_context& io, FlushBehind& behind) {
  auto result = net::co_spawn(io, behind.settle(), net::use_future);
  io.restart();
  io.run();
  const std::optional<IoError> error = result.get();
  return error ? error->text : "<none>";
}

sys::Pipe open_pipe() {
  auto pipe = sys::Pipe::open(4096);
  EXPECT_TRUE(pipe) << pipe.error().message();
  return std::move(*pipe);
}

const std::string kCannotFlush = "Invalid argument (os error 22)";

class FlushBehindTest : public ::testing::Test {
 protected:
  sys::BlockingPool pool_{2};
  net::io_context io_;
};

TEST_F(FlushBehindTest, FlushesEveryStepAndReportsItsFailure) {
  const sys::Pipe pipe = open_pipe();
  FlushBehind behind(io_.get_executor(), pipe.write_end(), kStep);
  behind.written(kStep - 1);
  EXPECT_EQ(settled(io_, behind), "<none>") << "no flush before a whole step was written";
  behind.written(kStep);
  EXPECT_EQ(settled(io_, behind), kCannotFlush);
  // The first failure stays, whatever comes after it.
  behind.written(kStep + 1);
  EXPECT_EQ(settled(io_, behind), kCannotFlush);
}

TEST_F(FlushBehindTest, AFlushOutlivesTheWritersDescriptor) {
  std::optional<sys::Pipe> pipe = open_pipe();
  FlushBehind behind(io_.get_executor(), pipe->write_end(), kStep);
  behind.written(kStep);
  pipe.reset();  // before the flush has run: it flushes a descriptor of its own
  EXPECT_EQ(settled(io_, behind), kCannotFlush);

  const test_support::TempDir scratch("flush-behind-test");
  sys::FileDescriptor file(::open((scratch.path() / "f.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(::write(file.get(), "abc", 3), 3);
  FlushBehind regular(io_.get_executor(), file.get(), 3);
  regular.written(3);
  file.close();
  EXPECT_EQ(settled(io_, regular), "<none>");
}

TEST_F(FlushBehindTest, OneFlushRunsInTheProcessAtATime) {
  const sys::Pipe first_pipe = open_pipe();
  const sys::Pipe second_pipe = open_pipe();
  FlushBehind first(io_.get_executor(), first_pipe.write_end(), kStep);
  FlushBehind second(io_.get_executor(), second_pipe.write_end(), kStep);
  first.written(kStep);
  second.written(kStep);  // the first file's flush is still to run: this file waits for a later write
  EXPECT_EQ(settled(io_, first), kCannotFlush);
  EXPECT_EQ(settled(io_, second), "<none>");
  second.written(kStep + 1);
  EXPECT_EQ(settled(io_, second), kCannotFlush);
}

TEST_F(FlushBehindTest, ACancelledWriterEndsOnlyAfterItsFlush) {
  // Both threads of the pool wait at a gate, so that the flush waits behind them.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  for (int i = 0; i < 2; ++i) {
    sys::submit([opened]() noexcept { opened.wait(); });
  }
  const sys::Pipe pipe = open_pipe();
  FlushBehind behind(io_.get_executor(), pipe.write_end(), kStep);
  behind.written(kStep);

  auto writes = [this]() -> net::awaitable<int> {
    net::steady_timer forever(io_, net::steady_timer::time_point::max());
    co_await forever.async_wait(net::use_awaitable);
    co_return 0;
  };
  net::cancellation_signal cancel;
  bool ended = false;
  bool aborted = false;
  net::co_spawn(io_, behind.run(writes()),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr thrown, int) {
                  ended = true;
                  try {
                    std::rethrow_exception(thrown);
                  } catch (const boost::system::system_error& e) {
                    aborted = e.code() == net::error::operation_aborted;
                  } catch (...) {
                  }
                }));
  io_.run_for(std::chrono::milliseconds(20));
  cancel.emit(net::cancellation_type::terminal);
  io_.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "the writer ended while its flush was still to run";
  gate.set_value();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(aborted) << "the cancellation is thrown again once the flush has ended";
  EXPECT_EQ(settled(io_, behind), kCannotFlush);
}

}  // namespace
}  // namespace portwick::file
