// The logic of the per-platform calls of lib/sys that runs the same on Linux and macOS: the fallback of the
// full flush, the descriptor limit asked for, the pending signal taken away, the file times read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lib/sys/descriptors.hpp"
#include "lib/sys/file_status.hpp"
#include "lib/sys/signals.hpp"

namespace {

// Stand-ins for the two flush calls: each fails with its set error numbers in turn, then succeeds.
struct FakeCall {
  std::vector<int> errors;
  int calls = 0;
};
FakeCall g_full;
FakeCall g_plain;

int fake(FakeCall& call) {
  const std::size_t at = static_cast<std::size_t>(call.calls++);
  if (at < call.errors.size()) {
    errno = call.errors[at];
    return -1;
  }
  return 0;
}
int fake_full(int) {
  return fake(g_full);
}
int fake_plain(int) {
  return fake(g_plain);
}
int real_fsync(int fd) {
  return ::fsync(fd);
}

TEST(FlushWithFallback, PlainCallOnlyWhereTheFullOneIsRefused) {
  struct Case {
    std::vector<int> full_errors;
    std::vector<int> plain_errors;
    int expected;
    int full_calls;
    int plain_calls;
  };
  const Case cases[] = {
      {{}, {}, 0, 1, 0},
      // The file system does not take the full flush: the plain one decides.
      {{ENOTSUP}, {}, 0, 1, 1},
      {{EOPNOTSUPP}, {}, 0, 1, 1},
      {{EINVAL}, {}, 0, 1, 1},
      {{ENOTTY}, {}, 0, 1, 1},
      {{ENOSYS}, {}, 0, 1, 1},
      {{ENOTSUP}, {EIO}, EIO, 1, 1},
      // A real failure of the full flush is the answer: no plain flush may hide it.
      {{EIO}, {}, EIO, 1, 0},
      {{ENOSPC}, {}, ENOSPC, 1, 0},
      {{EBADF}, {}, EBADF, 1, 0},
      // Interrupted calls are made again.
      {{EINTR, EINTR}, {}, 0, 3, 0},
      {{EINTR, ENOTSUP}, {EINTR}, 0, 2, 2},
  };
  for (const Case& c : cases) {
    g_full = {c.full_errors, 0};
    g_plain = {c.plain_errors, 0};
    EXPECT_EQ(sys::flush_with_fallback(3, fake_full, fake_plain), c.expected)
        << testing::PrintToString(c.full_errors);
    EXPECT_EQ(g_full.calls, c.full_calls) << testing::PrintToString(c.full_errors);
    EXPECT_EQ(g_plain.calls, c.plain_calls) << testing::PrintToString(c.full_errors);
  }
}

TEST(FlushWithFallback, DescriptorThatRefusesTheFullFlush) {
  // A pipe cannot be flushed (EINVAL), as a file system without F_FULLFSYNC refuses that on macOS.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const sys::FileDescriptor read_end(ends[0]);
  const sys::FileDescriptor write_end(ends[1]);
  g_plain = {{}, 0};
  EXPECT_EQ(sys::flush_with_fallback(write_end.get(), real_fsync, fake_plain), 0);
  EXPECT_EQ(g_plain.calls, 1);
  // A closed descriptor is a failure, not a refusal.
  g_plain = {{}, 0};
  EXPECT_EQ(sys::flush_with_fallback(INT_MAX, real_fsync, fake_plain), EBADF);
  EXPECT_EQ(g_plain.calls, 0);
}

TEST(FlushFile, FilesAndDirectories) {
  char dir_template[] = "/tmp/tessamoor-flush-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir(dir_template);
  const std::string path = dir + "/file";
  {
    const sys::FileDescriptor file(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file.get(), "bytes", 5), 5);
    EXPECT_EQ(sys::flush_file(file.get()), 0);
    const sys::FileDescriptor folder(sys::open_directory(dir.c_str()));
    ASSERT_TRUE(folder);
    EXPECT_EQ(sys::flush_file(folder.get()), 0);
  }
  EXPECT_EQ(sys::flush_file(INT_MAX), EBADF);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

TEST(DescriptorLimit, SoftLimitAskedFor) {
  constexpr rlim_t inf = RLIM_INFINITY;
  constexpr rlim_t open_max = 10240;  // macOS's OPEN_MAX
  struct Case {
    rlim_t soft;
    rlim_t hard;
    rlim_t ceiling;
    std::optional<rlim_t> expected;
  };
  const Case cases[] = {
      // macOS by default: 256 of an unlimited hard limit, raised to OPEN_MAX only.
      {256, inf, open_max, open_max},
      {256, 4096, open_max, 4096},
      {256, 20000, open_max, open_max},
      {open_max, inf, open_max, std::nullopt},
      {20000, inf, open_max, std::nullopt},
      // Linux: up to the hard limit, whatever it is.
      {1024, 524288, inf, 524288},
      {1024, inf, inf, inf},
      {1024, 1024, inf, std::nullopt},
      {inf, inf, inf, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sys::descriptor_limit_to_ask(c.soft, c.hard, c.ceiling), c.expected)
        << c.soft << " " << c.hard << " " << c.ceiling;
  }
}

TEST(DescriptorLimit, RaisedToWhatTheSystemGives) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const std::uint64_t now = sys::raise_descriptor_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(now, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
}

bool pending_here(int signo) {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, signo) == 1;
}

TEST(PendingSignal, TakenAwayWithoutWaiting) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous), 0);
  // Nothing pending: returns at once (a wait would hang the test).
  sys::discard_pending_signal(SIGPIPE);
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGPIPE), 0);
  EXPECT_TRUE(pending_here(SIGPIPE));
  sys::discard_pending_signal(SIGPIPE);
  EXPECT_FALSE(pending_here(SIGPIPE));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
}

TEST(FileStatus, ModificationAndChangeTimes) {
  char path[] = "/tmp/tessamoor-times-XXXXXX";
  const sys::FileDescriptor file(::mkstemp(path));
  ASSERT_TRUE(file);
  // Access and modification times set apart, so that reading the wrong field shows.
  const timespec times[2] = {{1000000000, 111}, {1200000000, 222}};
  ASSERT_EQ(::futimens(file.get(), times), 0);
  struct stat status {};
  ASSERT_EQ(::fstat(file.get(), &status), 0);
  const timespec modified = sys::modification_time(status);
  EXPECT_EQ(modified.tv_sec, 1200000000);
  EXPECT_EQ(modified.tv_nsec, 222);
  // The status changed just now (futimens changes it), long after both times set.
  EXPECT_GT(sys::change_time(status).tv_sec, 1200000000);
  ::unlink(path);
}

}  // namespace
