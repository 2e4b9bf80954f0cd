// What the service logs during a test, line by line.
//
// The service's logger is process-wide and is installed once per process, so the first LogCapture of a test
// program installs it (level INFO) on a pipe that serves the rest of the program; every capture reads that
// pipe. There is no earlier sink to give back: a capture ends by leaving the lines it did not take to the
// next one, which discards them when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  // Installs the logger on first use, then discards every line written before (waiting, as take() does,
  // for the writer to catch up).
  LogCapture();

  // The complete lines written since the capture began or since the last take, each without its timestamp
  // ("ERROR portwick::file: ..."). Waits up to 5 s for the writer to have written every line queued so far.
  std::vector<std::string> take();
  // Likewise, keeping only the lines of `target` ("portwick::file").
  std::vector<std::string> take(std::string_view target);

  // The next line not yet taken, without its timestamp, waiting up to `limit` for it to be written.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Lines queued by the whole process so far: emitting is synchronous and writing is not, so two counts
  // around a call show whether it logged anything, without waiting.
  static std::uint64_t queued();
};

}  // namespace test_support
