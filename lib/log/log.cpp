/*
 * Turns events into single text lines on the calling thread and queues them on one process-wide
 * Writer. An event passes the level threshold, is formatted into a local buffer by format_into and
 * its append helpers, and is then pushed as one string. Three atomics carry the shared state: the
 * threshold, the writer pointer and a flag that lets a single installation succeed. Installing
 * publishes the writer before it lowers the threshold; releasing the guard raises the threshold
 * again before it stops the writer.
 */
#include "lib/log/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "lib/log/writer.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/escape.hpp"
#include "lib/text/utf8.hpp"

namespace logging {

// Owns the logger's stop: the last reference stops the writer. The writer itself is never freed, since
// emitting threads may still hold a pointer to it.
class WriterGuard {
 public:
  explicit WriterGuard(Writer* writer) : writer_(writer) {}
  ~WriterGuard();
  WriterGuard(const WriterGuard&) = delete;
  WriterGuard& operator=(const WriterGuard&) = delete;

 private:
  Writer* writer_;
};

namespace {

// Above every level: nothing is enabled.
constexpr unsigned char level_off = 5;

// Starts above Error, so enabled() is false for every level until install_logger stores a real
// one.
std::atomic<unsigned char> threshold{level_off};
std::atomic<Writer*> installed_writer{nullptr};
// Never reset, so a second installation is refused even after the first guard is gone.
std::atomic<bool> installed{false};

// Most lines fit here, so formatting one costs a single allocation: the line handed to the writer.
using Buffer = fmt::basic_memory_buffer<char, 1024>;

constexpr std::array<std::string_view, 5> level_names = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};

void append(Buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Appends `whole` with control characters (U+0000 to U+001F, U+007F to U+009F) and the characters that end
// a line or reorder the text after them escaped; in debug notation quotation marks and backslashes are
// escaped as well. Other bytes are copied as they are. A text longer than `limit` is cut, and the marker says
// how much was left out.
void append_escaped(Buffer& out, std::string_view whole, bool debug, std::size_t limit = max_value_bytes) {
  // The cut is made before escaping: `limit` counts bytes of the source text, and the escaped
  // output may be longer.
  const std::string_view shown = whole.substr(0, text::utf8_cut_length(whole, limit));
  const text::EscapeSet set{.quotes = debug, .unicode_controls = true};
  std::size_t run = 0;
  while (run < shown.size()) {
    const text::Escape e = text::next_escape(shown, run, set);
    // Copies the stretch before the next escape in one go; a width of 0 means that nothing is left
    // to escape, so this stretch was the last.
    out.append(shown.data() + run, shown.data() + e.at);
    if (e.width == 0) {
      break;
    }
    if (e.short_form != 0) {
      const char escape[2] = {'\\', e.short_form};
      out.append(escape, escape + 2);
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(e.code));
    }
    run = e.at + e.width;
  }
  if (shown.size() < whole.size()) {
    fmt::format_to(std::back_inserter(out), "[... {} more bytes]", whole.size() - shown.size());
  }
}

void append_debug(Buffer& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text, true);
  out.push_back('"');
}

void append_timestamp(Buffer& out, const std::chrono::system_clock::time_point* when) {
  if (when == nullptr) {
    append(out, "<unknown time>");
    return;
  }
  using namespace std::chrono;
  // Rounding down, not towards zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(*when);
  const year_month_day date{day};
  const hh_mm_ss time{floor<microseconds>(*when - day)};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int{date.year()},
                 unsigned{date.month()}, unsigned{date.day()}, time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
}

void append_field(Buffer& out, const Field& field) {
  append(out, field.name());
  out.push_back('=');
  switch (field.kind()) {
    case Field::Kind::DisplayText:
      append_escaped(out, field.text(), false);
      break;
    case Field::Kind::DebugText:
      append_debug(out, field.text());
      break;
    case Field::Kind::Signed:
      append(out, fmt::format_int(field.signed_value()).str());
      break;
    case Field::Kind::Unsigned:
      append(out, fmt::format_int(field.unsigned_value()).str());
      break;
    case Field::Kind::DebugList: {
      out.push_back('[');
      bool first = true;
      for (const std::string_view item : field.list()) {
        if (!first) {
          append(out, ", ");
        }
        first = false;
        append_debug(out, item);
      }
      out.push_back(']');
      break;
    }
  }
}

void format_into(Buffer& out, const std::chrono::system_clock::time_point* when, Level level,
                 std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  append_timestamp(out, when);
  out.push_back(' ');
  // A value outside the enum takes the last name, ERROR, instead of reading past the array.
  append(out,
         level_names[static_cast<std::size_t>(level) < level_names.size() ? static_cast<std::size_t>(level)
                                                                          : level_names.size() - 1]);
  out.push_back(' ');
  append_escaped(out, target, false);
  append(out, ": ");
  // True once something follows the colon, so that an event without a message has one space, not
  // two, before its first field.
  bool separate = false;
  if (!message.empty()) {
    append_escaped(out, message, false, max_message_bytes);
    separate = true;
  }
  for (const Field& field : fields) {
    if (separate) {
      out.push_back(' ');
    }
    separate = true;
    append_field(out, field);
  }
  out.push_back('\n');
}

}  // namespace

WriterGuard::~WriterGuard() {
  // Closing the threshold first turns new events away before they are formatted; a thread already
  // past that check still finds a valid writer, whose push refuses lines once it is stopping.
  threshold.store(level_off, std::memory_order_relaxed);
  writer_->stop();
}

std::shared_ptr<WriterGuard> install_logger(Level max_level, int fd) {
  bool expected = false;
  // The exchange is atomic, so of several threads installing at once exactly one goes on to create
  // a writer.
  if (!installed.compare_exchange_strong(expected, true)) {
    return nullptr;
  }
  auto* writer = new Writer(fd);
  // The release store pairs with the acquire loads of this pointer: a thread that sees it also
  // sees the constructed Writer.
  installed_writer.store(writer, std::memory_order_release);
  threshold.store(static_cast<unsigned char>(max_level), std::memory_order_release);
  return std::make_shared<WriterGuard>(writer);
}

std::shared_ptr<WriterGuard> bootstrap_logging(Level max_level) {
  auto guard = install_logger(max_level, STDOUT_FILENO);
  if (guard == nullptr) {
    std::fputs(
        "Failed to set the global subscriber for logging: a global logger has already been installed\n",
        stderr);
    // _Exit below does not promise to flush stdio buffers, and it runs no exit handlers or static
    // destructors, so both outputs are dealt with by hand first.
    std::fflush(stderr);
    // The process ends here: give the lines already emitted their chance to be written first.
    if (Writer* writer = installed_writer.load(std::memory_order_acquire)) {
      writer->stop();
    }
    std::_Exit(101);
  }
  return guard;
}

bool enabled(Level level) noexcept {
  // With Info (2) installed, Warn (3) passes and Debug (1) does not. A relaxed load is enough,
  // since emit() takes the writer from its own acquire load.
  return static_cast<unsigned char>(level) >= threshold.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  Writer* writer = installed_writer.load(std::memory_order_acquire);
  // The level is tested again for callers that skip the macros, and because the guard may have
  // closed the threshold since the macro's test.
  if (writer == nullptr || !enabled(level)) {
    return;
  }
  try {
    std::chrono::system_clock::time_point now;
    // Stays null if the clock cannot be read, which the line then shows as "<unknown time>"; `now`
    // is declared outside the branch because `when` points to it.
    const std::chrono::system_clock::time_point* when = nullptr;
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) == 0) {
      now = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      when = &now;
    }
    Buffer line;
    format_into(line, when, level, target, message, fields);
    // The result is ignored: a refused line is counted as dropped by the writer and the caller is
    // not told.
    writer->push(std::string(line.data(), line.size()));
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

std::string format_line(const std::chrono::system_clock::time_point* when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  Buffer line;
  format_into(line, when, level, target, message, fields);
  return std::string(line.data(), line.size());
}

std::string cut(std::string_view value) {
  // Only cuts; control characters are escaped later, when the message holding the value is
  // formatted. For 8200 ASCII bytes, 8192 are kept and "[... 8 more bytes]" follows.
  const std::size_t kept = text::utf8_cut_length(value, max_value_bytes);
  if (kept == value.size()) {
    return std::string(value);
  }
  return fmt::format("{}[... {} more bytes]", value.substr(0, kept), value.size() - kept);
}

// The result can be embedded in a message without being escaped twice, since messages are
// formatted with quotation marks and backslashes left alone.
std::string debug_string(std::string_view text) {
  Buffer out;
  append_debug(out, text);
  return std::string(out.data(), out.size());
}

Stats stats() noexcept {
  // The pointer is not cleared when the guard stops the writer, so the counters can still be read
  // afterwards.
  const Writer* writer = installed_writer.load(std::memory_order_acquire);
  return writer != nullptr ? writer->stats() : Stats{};
}

}  // namespace logging
