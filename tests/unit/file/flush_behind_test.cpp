// Flushing a file behind its writes: when a flush starts, that its failure reaches settle(), that it uses a
// descriptor of its own, and that one flush runs in the process at a time. A pipe stands for a file whose
// flush fails (the system cannot flush a pipe: EINVAL), which shows whether a flush ran at all.
#include "src/file/flush_behind.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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

}  // namespace
}  // namespace portwick::file
