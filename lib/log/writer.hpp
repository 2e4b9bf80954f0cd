// The non-blocking line writer behind the logger: emitting threads hand finished lines to a queue, and one
// background thread is the only writer to the file descriptor.
//
// The queue counts every line that has been accepted and not yet written (the lines the thread is writing
// included) and holds at most `max_lines` of them and `max_bytes` of their text; a line that would pass
// either bound is dropped at once. Nothing here ever waits for the writer thread, except stop().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/log/log.hpp"

namespace logging {

struct QueueLimits {
  std::size_t max_lines = 128'000;
  std::size_t max_bytes = std::size_t{64} << 20;
};

class Writer {
 public:
  // Starts the writer thread over `fd`. The descriptor stays owned by the caller and is never closed here; it
  // must stay open while the thread may still write to it.
  explicit Writer(int fd, QueueLimits limits = {});
  // Stops the thread as stop() does.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues one line (its text is written as given: the caller adds the line feed). Returns false when the
  // line was dropped: a bound would be passed, or the writer is stopping. Never waits for the writer thread.
  bool push(std::string line) noexcept;

  Stats stats() const noexcept;

  // Asks the thread to stop once the queued lines are written: waits at most 100 ms for room in the queue
  // for the stop request (a full queue means a writer stuck on its descriptor), then at most 1 s for the
  // thread to finish. Joins the thread when it finished, otherwise detaches it (it keeps its own share of the
  // queue and ends whenever its descriptor accepts the rest). Lines pushed after this are dropped.
  // Returns whether every queued line was written. Later calls only report that again; calls from several
  // threads are serialised.
  bool stop() noexcept;

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::mutex stop_mutex_;
  bool stopped_ = false;
  bool finished_ = false;
};

}  // namespace logging
