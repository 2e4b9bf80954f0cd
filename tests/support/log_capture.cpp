/*
 * Reads back what the process-wide logger writes, through a pipe. The logger's writer fills the
 * pipe; captures drain it into one shared buffer and take complete lines off its front, so a line
 * goes to one taker only and a half-written line waits for its end. The buffer has no lock, so
 * captures must not be used from several threads at once.
 */
#include "tests/support/log_capture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "lib/log/log.hpp"

namespace test_support {
namespace {

// The read end of the pipe the logger writes to, and what was read of it but not yet taken.
struct Sink {
  Sink() {
    int fds[2];
    // Only the read end is made non-blocking, so that draining an empty pipe returns at once.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    read_end = fds[0];
    guard = logging::install_logger(logging::Level::Info, fds[1]);
    EXPECT_NE(guard, nullptr) << "another logger was installed in this test program";
  }

  // Appends what the pipe holds now; false when it held nothing.
  bool drain() {
    char buffer[4096];
    bool any = false;
    ssize_t n = 0;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) {
      pending.append(buffer, static_cast<std::size_t>(n));
      any = true;
    }
    return any;
  }

  // Takes the first complete line off `pending`, without its timestamp.
  std::optional<std::string> pop_line() {
    const std::size_t end = pending.find('\n');
    if (end == std::string::npos) {
      return std::nullopt;
    }
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    // Skips the first word and the spaces after it: "T  INFO a: b" becomes "INFO a: b". A line
    // without a space becomes an empty string, which still counts as a line.
    const std::size_t after_time = line.find_first_not_of(' ', line.find(' '));
    return after_time == std::string::npos ? std::string() : line.substr(after_time);
  }

  int read_end = -1;
  std::string pending;
  std::shared_ptr<logging::WriterGuard> guard;
};

// Built on the first call, which installs the logger, and kept until the program ends.
Sink& sink() {
  static Sink instance;
  return instance;
}

void wait_for_writer() {
  // Gives up after 1000 waits of 5 ms, about 5 s, without reporting it.
  for (int i = 0; i < 1000 && logging::stats().written < logging::stats().queued; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

LogCapture::LogCapture() {
  take();
}

std::vector<std::string> LogCapture::take() {
  return take({});
}

std::vector<std::string> LogCapture::take(std::string_view target) {
  wait_for_writer();
  Sink& s = sink();
  s.drain();
  // The space before and the colon after make the whole target match: "file" does not find
  // "portwick::file: ". Lines of other targets are dropped, not kept for a later take.
  const std::string marker = " " + std::string(target) + ": ";
  std::vector<std::string> lines;
  while (auto line = s.pop_line()) {
    if (target.empty() || line->find(marker) != std::string::npos) {
      lines.push_back(std::move(*line));
    }
  }
  return lines;
}

std::optional<std::string> LogCapture::next_line(std::chrono::milliseconds limit) {
  Sink& s = sink();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Lines already buffered come first, even with a limit of 0. A wake-up may bring only part of
    // a line, so the loop tries again with the time that is left.
    if (auto line = s.pop_line()) {
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    pollfd p{s.read_end, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      s.drain();
    }
  }
}

std::uint64_t LogCapture::queued() {
  // Makes sure the logger is installed before its count is read.
  sink();
  return logging::stats().queued;
}

}  // namespace test_support
