// Structured logging: events with a level, a target, an optional message and named fields, written as one
// line each to standard output by a single writer thread.
//
// Line layout:
//   <UTC timestamp with microseconds>Z <level, right-aligned in 5> <target>: <message> <name>=<value>...
// The message and display-form values are written as they are, except that control characters are escaped as
// in debug notation; debug-form values are written in debug notation (strings quoted and escaped, lists in
// brackets). Control characters never reach the output raw: one event is always one line. The Unicode line
// and paragraph separators and the bidirectional controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066
// to U+2069) are escaped the same way (\u{2028}), so that no text can break a line or reorder what a
// terminal shows after it. Each value (a field's value, an item of a list) is cut after max_value_bytes, on a
// character boundary, and "[... <n> more bytes]" follows the part written; a message, which embeds outside
// text as values cut the same way (cut()), is cut only past max_message_bytes, so that its own words stay.
//
// Emitting never blocks: lines are formatted on the emitting thread and handed to the writer through a queue
// bounded at 128,000 lines and 64 MiB; a line that would pass either bound is dropped.
// Events below the installed level are rejected before any formatting (use the TLOG_* macros).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace logging {

enum class Level : unsigned char { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// The longest text written of one value, in bytes of the text (before escaping): longer than any path the
// system accepts (PATH_MAX: 4096 bytes on Linux, 1024 on macOS), with room for the words around it in a
// composed value (msg="Error creating download file: ..."); an identifier or a body of a megabyte is cut.
inline constexpr std::size_t max_value_bytes = 8192;

// The longest message written, in bytes of the text. Messages embed outside values through cut() (a path
// in its escaped, quoted form may take six bytes for one), so a message is never cut before its own words.
inline constexpr std::size_t max_message_bytes = 64 * 1024;

// One named field. Holds views: the referenced text must outlive the emit call (it always does when a field
// is built inside the emit expression).
class Field {
 public:
  enum class Kind : unsigned char { DisplayText, DebugText, Signed, Unsigned, DebugList };

  static Field display(std::string_view name, std::string_view value) {
    return {name, Kind::DisplayText, value};
  }
  // A plain string recorded without asking for display form: written quoted and escaped (msg="...").
  static Field debug(std::string_view name, std::string_view value) { return {name, Kind::DebugText, value}; }
  static Field number(std::string_view name, std::int64_t value) {
    Field f{name, Kind::Signed, {}};
    f.signed_ = value;
    return f;
  }
  static Field number(std::string_view name, std::uint64_t value) {
    Field f{name, Kind::Unsigned, {}};
    f.unsigned_ = value;
    return f;
  }
  // A list of strings in debug form: ["a", "b"].
  static Field debug_list(std::string_view name, std::span<const std::string_view> items) {
    Field f{name, Kind::DebugList, {}};
    f.list_ = items;
    return f;
  }

  std::string_view name() const { return name_; }
  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::span<const std::string_view> list() const { return list_; }

 private:
  Field(std::string_view name, Kind kind, std::string_view text) : name_(name), kind_(kind), text_(text) {}

  std::string_view name_;
  Kind kind_;
  std::string_view text_;
  std::int64_t signed_ = 0;
  std::uint64_t unsigned_ = 0;
  std::span<const std::string_view> list_;
};

// Handle on the background writer. Releasing the last reference stops the writer after the queued lines
// have been written: the stop message waits at most 100 ms for room in the queue, then at most 1 s for the
// writer to finish.
class WriterGuard;

// Installs the process-wide logger writing to standard output, keeping events up to `max_level` in
// severity order (Info keeps INFO, WARN and ERROR). Starts the writer thread. Called once; a second call is a
// fatal error "Failed to set the global subscriber for logging: <cause>" (exit status 101).
std::shared_ptr<WriterGuard> bootstrap_logging(Level max_level);

// Same, writing to the given file descriptor (tests use a pipe). Returns null instead of stopping the process
// when a logger is already installed.
std::shared_ptr<WriterGuard> install_logger(Level max_level, int fd);

// Whether an event of this level would be written. False before any logger is installed.
bool enabled(Level level) noexcept;

// Formats the event and queues its line. An empty message means the event has no message.
// Call through the TLOG_* macros so that disabled levels cost nothing.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

// Pure formatting of one line, the trailing line feed included. `when` null means the clock could not be
// read ("<unknown time>").
std::string format_line(const std::chrono::system_clock::time_point* when, Level level,
                        std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);

// `value` as a message embeds it: whole up to max_value_bytes, else cut there on a character boundary and
// followed by "[... <n> more bytes]".
std::string cut(std::string_view value);

// The debug notation of a string: in double quotes, with quotation marks and backslashes preceded by a
// backslash, line feed, carriage return and tab as \n, \r and \t, and other control characters as \u{hex};
// cut as a value is (see cut()), the marker inside the quotes.
std::string debug_string(std::string_view text);

// Counters of the writer, for tests and benchmarks.
// `queued`: lines accepted into the queue; `dropped`: lines lost (a bound passed, the writer stopping, or the
// descriptor failing); `written`: lines written out.
struct Stats {
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t written = 0;
};
// Those of the installed logger; zeros before any logger is installed.
Stats stats() noexcept;

}  // namespace logging

#define TLOG_EVENT(level, target, ...)             \
  do {                                             \
    if (::logging::enabled(level)) {               \
      ::logging::emit(level, target, __VA_ARGS__); \
    }                                              \
  } while (false)

#define TLOG_TRACE(target, ...) TLOG_EVENT(::logging::Level::Trace, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_EVENT(::logging::Level::Debug, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_EVENT(::logging::Level::Info, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_EVENT(::logging::Level::Warn, target, __VA_ARGS__)
#define TLOG_ERROR(target, ...) TLOG_EVENT(::logging::Level::Error, target, __VA_ARGS__)
