/*
 * Checks the logger from the text of a single line up to the process-wide instance. The formatting
 * tests compare format_line and its helpers with exact strings at fixed times, so they depend on
 * no clock. The writer tests push lines into a Writer that writes to a Pipe; where a Drain thread
 * collects the output, the test stops the writer first and closes the write end after it, because
 * the drain ends only at end of file. The last two tests cover the installed logger, which is
 * state of the whole process: one takes it through filter, flood and flush, the other lets a
 * second start end a child process.
 */
#include "lib/log/log.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/log/writer.hpp"

namespace {

using logging::Field;
using logging::Level;

// 2024-05-01T09:30:12.345678Z
std::chrono::system_clock::time_point sample_time() {
  using namespace std::chrono;
  return sys_days{year{2024} / 5 / 1} + hours{9} + minutes{30} + seconds{12} + microseconds{345678};
}

// Owns both ends of a pipe. Either end can be closed early, which is how a test signals end of
// file to a reader or EPIPE to a writer; the destructor closes whatever is left.
struct Pipe {
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the ends out of any program this process executes; an inherited write
    // end would hold back end of file from the reader.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read_end >= 0) {
      ::close(read_end);
      // Marks the end as closed, so that the destructor does not close the number again after the
      // system may have given it to another file.
      read_end = -1;
    }
  }
  void close_write() {
    if (write_end >= 0) {
      ::close(write_end);
      write_end = -1;
    }
  }
  int read_end = -1;
  int write_end = -1;
};

// Reads everything from `fd` until end of file, in small reads so that long lines arrive in pieces.
class Drain {
 public:
  // Reading starts at construction, on a separate thread, so the test can go on writing more than
  // the pipe holds. The descriptor is borrowed and must stay open until the thread has met end of
  // file.
  explicit Drain(int fd)
      : thread_([this, fd] {
          char buffer[4096];
          while (true) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
              text_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
              // Reached at end of file or on a real error; a read interrupted by a signal (EINTR)
              // is tried again.
              break;
            }
          }
        }) {}
  // Waits for end of file (the caller closes every write end first).
  std::string finish() {
    // The join makes the text safe to read here, as the thread appends to it without a lock. Call
    // this once for each drain: a thread can be joined only once, and destroying one that was not
    // joined terminates the program.
    thread_.join();
    return text_;
  }

 private:
  // Declared before the thread because members are initialised in this order: the string must
  // exist before the thread appends to it.
  std::string text_;
  std::thread thread_;
};

// Splits at newlines and leaves them out. A final newline adds no empty line, while an
// unterminated tail counts as a line: "a\nb" and "a\nb\n" both give "a" and "b".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) {
      lines.push_back(text.substr(begin));
      break;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

TEST(FormatLine, Layout) {
  const auto t = sample_time();
  const std::string_view two[] = {"a", "b"};
  const std::string_view quoted[] = {"say \"hi\"", "x\ny"};
  struct Case {
    const char* name;
    std::string line;
    std::string_view expected;
  };
  // The level is right-aligned to five columns, so INFO and WARN follow two spaces and ERROR one.
  // Debug values are quoted and escape quotes and backslashes; display values and messages escape
  // control characters only. The non-ASCII case takes direct neighbours of escaped characters,
  // such as U+2027 before U+2028 and U+2065 before U+2066, so an escaped range that is one too
  // wide fails here.
  const Case cases[] = {
      {"message only", logging::format_line(&t, Level::Info, "portwick::server", "Starting tessamoor", {}),
       "2024-05-01T09:30:12.345678Z  INFO portwick::server: Starting tessamoor\n"},
      {"msg debug field, no message",
       logging::format_line(&t, Level::Error, "portwick::file", "",
                            {Field::debug("msg", "a \"b\" c:\\d\n\r\t\x01\x1b\x7f\xc2\x85 end")}),
       "2024-05-01T09:30:12.345678Z ERROR portwick::file: msg=\"a \\\"b\\\" "
       "c:\\\\d\\n\\r\\t\\u{1}\\u{1b}\\u{7f}"
       "\\u{85} end\"\n"},
      {"debug list",
       logging::format_line(&t, Level::Warn, "portwick::actions", "m", {Field::debug_list("l", two)}),
       "2024-05-01T09:30:12.345678Z  WARN portwick::actions: m l=[\"a\", \"b\"]\n"},
      {"debug list items escaped, empty list",
       logging::format_line(&t, Level::Info, "t", "m",
                            {Field::debug_list("l", quoted), Field::debug_list("e", {})}),
       "2024-05-01T09:30:12.345678Z  INFO t: m l=[\"say \\\"hi\\\"\", \"x\\ny\"] e=[]\n"},
      {"numbers",
       logging::format_line(&t, Level::Debug, "t", "m",
                            {Field::number("a", std::int64_t{-42}),
                             Field::number("b", std::numeric_limits<std::uint64_t>::max()),
                             Field::number("c", std::int64_t{0})}),
       "2024-05-01T09:30:12.345678Z DEBUG t: m a=-42 b=18446744073709551615 c=0\n"},
      {"display values: control characters escaped, quotes and backslashes kept",
       logging::format_line(
           &t, Level::Info,
           "t", "m", {Field::display("url", "http://x/\"q\"\\"), Field::display("id", "a\nb\rc\td\x02")}),
       "2024-05-01T09:30:12.345678Z  INFO t: m url=http://x/\"q\"\\ id=a\\nb\\rc\\td\\u{2}\n"},
      {"message: control characters escaped, nothing quoted",
       logging::format_line(&t, Level::Info, "t", "one\ntwo \"3\" \\ \x7f", {}),
       "2024-05-01T09:30:12.345678Z  INFO t: one\\ntwo \"3\" \\ \\u{7f}\n"},
      {"printable non-ASCII text kept",
       logging::format_line(&t, Level::Info, "t",
                            "caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\x8d \xe2\x81\xa5", {}),
       "2024-05-01T09:30:12.345678Z  INFO t: caf\xc3\xa9 \xc2\xa0 \xe2\x80\xa7 \xe2\x80\x8d \xe2\x81\xa5\n"},
      {"no message, several fields",
       logging::format_line(&t, Level::Trace, "t", "",
                            {Field::display("a", "1"), Field::number("b", std::uint64_t{2})}),
       "2024-05-01T09:30:12.345678Z TRACE t: a=1 b=2\n"},
      {"no message, no fields", logging::format_line(&t, Level::Info, "t", "", {}),
       "2024-05-01T09:30:12.345678Z  INFO t: \n"},
      {"clock unreadable", logging::format_line(nullptr, Level::Error, "t", "m", {}),
       "<unknown time> ERROR t: m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.line, c.expected) << c.name;
  }
}

// Line and paragraph separators and bidirectional controls, in the message, in display and debug values and
// in list items: each escaped as its code point, the text around kept.
TEST(FormatLine, LineAndBidiCharactersEscaped) {
  const auto t = sample_time();
  struct Case {
    std::string_view raw;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"\xe2\x80\xa8", "\\u{2028}"}, {"\xe2\x80\xa9", "\\u{2029}"}, {"\xd8\x9c", "\\u{61c}"},
      {"\xe2\x80\x8e", "\\u{200e}"}, {"\xe2\x80\x8f", "\\u{200f}"}, {"\xe2\x80\xaa", "\\u{202a}"},
      {"\xe2\x80\xab", "\\u{202b}"}, {"\xe2\x80\xac", "\\u{202c}"}, {"\xe2\x80\xad", "\\u{202d}"},
      {"\xe2\x80\xae", "\\u{202e}"}, {"\xe2\x81\xa6", "\\u{2066}"}, {"\xe2\x81\xa7", "\\u{2067}"},
      {"\xe2\x81\xa8", "\\u{2068}"}, {"\xe2\x81\xa9", "\\u{2069}"},
  };
  for (const Case& c : cases) {
    const std::string text = "a" + std::string(c.raw) + "b";
    const std::string out = "a" + std::string(c.escaped) + "b";
    const std::string_view items[] = {text};
    EXPECT_EQ(logging::format_line(
                  &t, Level::Info, "t", text,
                  {Field::display("d", text), Field::debug("g", text), Field::debug_list("l", items)}),
              "2024-05-01T09:30:12.345678Z  INFO t: " + out + " d=" + out + " g=\"" + out + "\" l=[\"" + out +
                  "\"]\n")
        << c.escaped;
  }
  // A sequence cut short at the end of the text is no such character.
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "x\xe2\x80", {}),
            "2024-05-01T09:30:12.345678Z  INFO t: x\xe2\x80\n");
}

// Every value is cut after max_value_bytes of it, and a message after max_message_bytes, on a character
// boundary, with a marker saying how much was left out; texts up to the bound are whole.
TEST(FormatLine, LongValuesAreCut) {
  const auto t = sample_time();
  constexpr std::size_t max = logging::max_value_bytes;
  constexpr std::size_t max_message = logging::max_message_bytes;
  const std::string prefix = "2024-05-01T09:30:12.345678Z  INFO t: ";
  const std::string exact(max_message, 'a');
  const std::string mib(std::size_t{1} << 20, 'b');
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", exact, {}), prefix + exact + "\n");
  // One byte over the bound is enough for a cut; the line above shows that a message of exactly
  // the bound gets no marker.
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", exact + "z", {}),
            prefix + exact + "[... 1 more bytes]\n");
  // A value embedded in a message is cut as a value: the message's own words after it stay.
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t",
                                 "Progress state for: " + logging::cut(mib) + " could not be found.", {}),
            prefix + "Progress state for: " + std::string(max, 'b') + "[... " +
                std::to_string(mib.size() - max) + " more bytes] could not be found.\n");
  EXPECT_EQ(logging::cut(std::string(max, 'b')), std::string(max, 'b'));
  const std::string_view items[] = {mib, "c"};
  // The bound holds for each value and each list item separately: after the first item is cut, "c"
  // is still printed. In quoted values the marker stands inside the closing quote.
  EXPECT_EQ(
      logging::format_line(&t, Level::Info, "t", "",
                           {Field::display("d", mib), Field::debug("g", mib), Field::debug_list("l", items)}),
      prefix + "d=" + std::string(max, 'b') + "[... " + std::to_string(mib.size() - max) +
          " more bytes] g=\"" + std::string(max, 'b') + "[... " + std::to_string(mib.size() - max) +
          " more bytes]\" l=[\"" + std::string(max, 'b') + "[... " + std::to_string(mib.size() - max) +
          " more bytes]\", \"c\"]\n");
  // A two-byte character across the bound goes whole into the marker's count.
  const std::string accents = std::string(max - 1, 'a') + "\xc3\xa9";
  // The text is max + 1 bytes long and the bound falls between the two bytes of the last
  // character. The cut moves back to max - 1, so 2 bytes are left out, not 1.
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "", {Field::display("d", accents)}),
            prefix + "d=" + std::string(max - 1, 'a') + "[... 2 more bytes]\n");
  EXPECT_EQ(logging::cut(accents), std::string(max - 1, 'a') + "[... 2 more bytes]");
  // Escapes never split: the cut is made on the text, before escaping.
  const std::string breaks(max + 3, '\n');
  std::string escaped;
  // Of the max + 3 newlines, max are kept and each grows to two characters, so the output is about
  // twice the bound while the marker still counts 3 bytes of the raw text.
  for (std::size_t i = 0; i < max; ++i) {
    escaped += "\\n";
  }
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "", {Field::display("d", breaks)}),
            prefix + "d=" + escaped + "[... 3 more bytes]\n");
}

// A path the system accepts is never cut, wherever it is logged: alone, quoted and escaped in a message, or
// inside a composed value; even a path of nothing but control characters keeps the message's closing words.
TEST(FormatLine, PathsThatTheSystemAcceptsAreWhole) {
  const auto t = sample_time();
  const std::string prefix = "2024-05-01T09:30:12.345678Z  INFO t: ";
  // PATH_MAX counts the terminating NUL, so the longest path has PATH_MAX - 1 bytes: the slash and
  // PATH_MAX - 2 letters.
  const std::string path = "/" + std::string(PATH_MAX - 2, 'p');
  const std::string quoted = "\"" + path + "\"";
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "Expanded path: " + logging::debug_string(path), {}),
            prefix + "Expanded path: " + quoted + "\n");
  const std::string text = "Error creating download file: File name too long (os error 36), " + path;
  // The words before the path take 64 bytes, so the bound for a value must exceed the longest path
  // by at least that much.
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "", {Field::debug("msg", text)}),
            prefix + "msg=\"" + text + "\"\n");
  EXPECT_EQ(logging::format_line(&t, Level::Info, "t", "Creating directories: " + logging::cut(path), {}),
            prefix + "Creating directories: " + path + "\n");
  const std::string controls(PATH_MAX - 1, '\x01');
  const std::string line = logging::format_line(
      &t, Level::Info, "t", "Expanded path: " + logging::debug_string(controls) + " end", {});
  EXPECT_TRUE(line.ends_with("\\u{1}\" end\n")) << line.substr(line.size() - 40);
  EXPECT_EQ(line.find("more bytes"), std::string::npos);
}

TEST(FormatLine, TimestampFields) {
  using namespace std::chrono;
  const sys_days day = year{1999} / 12 / 31;
  const system_clock::time_point exact = day + hours{23} + minutes{59} + seconds{59};
  EXPECT_EQ(logging::format_line(&exact, Level::Info, "t", "m", {}),
            "1999-12-31T23:59:59.000000Z  INFO t: m\n");
  // 1999 ns are 1.999 microseconds; the expected .000001 shows that the fraction is truncated, not
  // rounded.
  const system_clock::time_point sub_micro = day + nanoseconds{1999};
  EXPECT_EQ(logging::format_line(&sub_micro, Level::Info, "t", "m", {}),
            "1999-12-31T00:00:00.000001Z  INFO t: m\n");
}

TEST(DebugString, QuotesAndEscapes) {
  EXPECT_EQ(logging::debug_string("/Users/ann/x.zip"), "\"/Users/ann/x.zip\"");
  EXPECT_EQ(logging::debug_string("a\"\\\n\x1f"), "\"a\\\"\\\\\\n\\u{1f}\"");
  EXPECT_EQ(logging::debug_string(""), "\"\"");
}

TEST(Writer, StopWritesEveryQueuedLineWhole) {
  // The pipe is declared first and so outlives the writer and the drain, which both use its
  // descriptors.
  Pipe pipe;
  Drain drain(pipe.read_end);
  std::string expected;
  {
    logging::Writer writer(pipe.write_end);
    for (int i = 0; i < 10'000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer.push(std::move(line)));
    }
    // Lines longer than the pipe's buffer go out in several partial writes.
    for (char fill : {'x', 'y', 'z'}) {
      std::string line(std::size_t{1} << 20, fill);
      // Replacing the last byte keeps the line at exactly 1 MiB, newline included.
      line.back() = '\n';
      expected += line;
      ASSERT_TRUE(writer.push(std::move(line)));
    }
    // True means that everything accepted has been written: 10,000 short lines and 3 long ones,
    // hence 10,003 in both counters. From here on push refuses lines.
    EXPECT_TRUE(writer.stop());
    const logging::Stats stats = writer.stats();
    EXPECT_EQ(stats.queued, 10'003u);
    EXPECT_EQ(stats.written, 10'003u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_FALSE(writer.push("after stop\n"));
  }
  // Without this the drain would never see end of file and finish() would wait forever.
  pipe.close_write();
  EXPECT_EQ(drain.finish(), expected);
}

// Lines of 2 MiB into a pipe nobody reads: the writer holds the first one, unfinished, and the queue takes
// lines until their text would pass 64 MiB.
TEST(Writer, ByteBoundDropsLines) {
  Pipe pipe;
  logging::Writer writer(pipe.write_end);
  const std::string line(std::size_t{2} << 20, 'x');
  int accepted = 0;
  for (int i = 0; i < 40; ++i) {
    accepted += writer.push(line) ? 1 : 0;
  }
  // 32 lines of 2 MiB are exactly 64 MiB, so a line that just fills the bound is taken, and the
  // one the writer holds still counts. The other 8 of the 40 are dropped at once.
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(writer.stats().dropped, 8u);
  // The pipe is full and unread, so stop cannot finish the lines and reports it by returning
  // false.
  EXPECT_FALSE(writer.stop());
  // The detached thread gets EPIPE (not SIGPIPE) once the reader is gone, and drops what it held.
  pipe.close_read();
  // The thread gives up its lines in its own time, so the test polls, for about 30 seconds at
  // most. The 32 accepted lines join the 8 refused ones, which makes 40.
  for (int i = 0; i < 3000 && writer.stats().dropped < 40u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(writer.stats().dropped, 40u);
}

TEST(Writer, LineAboveByteBoundAloneIsDropped) {
  Pipe pipe;
  Drain drain(pipe.read_end);
  {
    logging::Writer writer(pipe.write_end, logging::QueueLimits{10, 100});
    EXPECT_FALSE(writer.push(std::string(101, 'x')));
    // With its newline the line has exactly 100 bytes, the limit, and is accepted; the one of 101
    // bytes could never fit, even into an empty queue.
    EXPECT_TRUE(writer.push(std::string(99, 'y') + "\n"));
    EXPECT_TRUE(writer.stop());
  }
  pipe.close_write();
  EXPECT_EQ(drain.finish(), std::string(99, 'y') + "\n");
}

// Everything through the process-wide logger, installed once for this program on a pipe that is read only
// when the test says so.
TEST(InstalledLogger, FilterFloodAndFlush) {
  // Holds only while no logger is installed in this process, so no earlier test may install one
  // here. The death test below does so in its child process only.
  EXPECT_FALSE(logging::enabled(Level::Error));
  Pipe pipe;
  auto guard = logging::install_logger(Level::Info, pipe.write_end);
  ASSERT_NE(guard, nullptr);
  // The second install returns null and changes nothing: Trace stays disabled in the checks that
  // follow.
  EXPECT_EQ(logging::install_logger(Level::Trace, pipe.write_end), nullptr);

  EXPECT_FALSE(logging::enabled(Level::Trace));
  EXPECT_FALSE(logging::enabled(Level::Debug));
  EXPECT_TRUE(logging::enabled(Level::Info));
  EXPECT_TRUE(logging::enabled(Level::Error));

  int formatted = 0;
  auto message = [&formatted](std::string_view text) {
    ++formatted;
    return text;
  };
  TLOG_TRACE("portwick::test", message("trace"));
  TLOG_DEBUG("portwick::test", message("debug"));
  EXPECT_EQ(formatted, 0) << "disabled events must not evaluate their arguments";
  TLOG_INFO("portwick::test", message("info"), {Field::number("n", std::uint64_t{1})});
  TLOG_WARN("portwick::test", message("warn"));
  TLOG_ERROR("portwick::test", "", {Field::debug("msg", "error")});
  // Calls emit without the macro's level check. The event must still be filtered out, or the total
  // of 200,003 and the order of the first lines below would be wrong.
  logging::emit(Level::Debug, "portwick::test", "direct debug");
  // Only the info and warn events call message(); the error event passes a literal.
  EXPECT_EQ(formatted, 2);

  // Nobody reads the pipe yet: once its buffer is full, the writer is stuck and the queue fills up.
  for (int i = 0; i < 200'000; ++i) {
    TLOG_INFO("portwick::test", "flood", {Field::number("i", static_cast<std::int64_t>(i))});
  }
  const logging::Stats flooded = logging::stats();
  EXPECT_GT(flooded.dropped, 0u);
  // Each event is counted once, as queued or as dropped: 200,000 from the flood plus info, warn
  // and error.
  EXPECT_EQ(flooded.queued + flooded.dropped, 200'003u);
  EXPECT_LE(flooded.queued - flooded.written, 128'000u);

  Drain drain(pipe.read_end);
  // Waits, for about a minute at most, until the backlog is written. Otherwise the queue could
  // still be full and the "last" event below would be dropped.
  for (int i = 0; i < 6000 && logging::stats().written < logging::stats().queued; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TLOG_ERROR("portwick::test", "last");
  // Destroying the guard flushes the queue and disables logging. It has to come before the write
  // end is closed, as the remaining lines still go there.
  guard.reset();
  EXPECT_FALSE(logging::enabled(Level::Error));
  const logging::Stats done = logging::stats();
  pipe.close_write();
  const std::vector<std::string> lines = split_lines(drain.finish());

  EXPECT_EQ(done.written, done.queued);
  // One line in the pipe for each written event: none lost, split or merged. The next check
  // protects the indexing of lines[0] to lines[3].
  ASSERT_EQ(lines.size(), done.written);
  ASSERT_GE(lines.size(), 4u);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z";
  // MatchesRegex has to match the whole line, so stray text before the stamp or after the fields
  // fails too.
  EXPECT_THAT(lines[0], testing::MatchesRegex(stamp + "  INFO portwick::test: info n=1"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(stamp + "  WARN portwick::test: warn"));
  EXPECT_THAT(lines[2], testing::MatchesRegex(stamp + " ERROR portwick::test: msg=\"error\""));
  EXPECT_THAT(lines[3], testing::MatchesRegex(stamp + "  INFO portwick::test: flood i=0"));
  EXPECT_THAT(lines.back(), testing::MatchesRegex(stamp + " ERROR portwick::test: last"));
}

TEST(BootstrapLoggingDeathTest, SecondCallIsFatalAfterFlushingTheLog) {
  // In this style the child runs the program again from the start of this test instead of
  // continuing a fork, which is the safer choice when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child computes this path too, but with its own process id. The block below therefore
  // builds the name from getppid(), so that both processes mean the same file.
  const std::string path = testing::TempDir() + "log_test_stdout." + std::to_string(::getpid());
  EXPECT_EXIT(
      {
        // Runs in a child process, whose parent named the file.
        const std::string out = testing::TempDir() + "log_test_stdout." + std::to_string(::getppid());
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        auto guard = logging::bootstrap_logging(Level::Info);
        TLOG_INFO("portwick::server", "Starting tessamoor");
        logging::bootstrap_logging(Level::Info);
      },
      testing::ExitedWithCode(101), "^Failed to set the global subscriber for logging: .+");
  std::ifstream written(path);
  std::stringstream text;
  text << written.rdbuf();
  // The child has ended by now, so the file is complete. The line logged just before the fatal
  // call must be the last one in it, which shows that it was flushed before the exit.
  EXPECT_THAT(text.str(), testing::EndsWith(" INFO portwick::server: Starting tessamoor\n"));
  ::unlink(path.c_str());
}

}  // namespace
