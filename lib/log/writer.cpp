#include "lib/log/writer.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/sys/signals.hpp"

namespace logging {

struct Writer::State {
  State(int fd, QueueLimits limits) : fd(fd), limits(limits) {}

  const int fd;
  const QueueLimits limits;

  std::mutex mutex;
  std::condition_variable wake;      // the writer thread waits here for lines or the stop request
  std::condition_variable progress;  // stop() waits here for room in the queue and for the thread's end
  std::vector<std::string> pending;  // accepted lines the thread has not taken yet
  std::size_t lines = 0;             // accepted and not yet written, the thread's current batch included
  std::size_t bytes = 0;
  bool idle = false;  // the thread sleeps on `wake`
  bool stopping = false;
  bool finished = false;

  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};
};

namespace {

constexpr std::size_t max_iov = IOV_MAX < 1024 ? IOV_MAX : 1024;

// Writes the whole of `iov`, resuming after partial writes and interruptions. Returns false on an error that
// retrying will not cure; the lines are then lost.
bool write_fully(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Somebody made the descriptor non-blocking: wait until it takes more.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      if (errno == EPIPE) {
        // SIGPIPE is blocked on this thread, so it stays pending here: take it away.
        sys::discard_pending_signal(SIGPIPE);
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

Writer::Writer(int fd, QueueLimits limits) : state_(std::make_shared<State>(fd, limits)) {
  // A reader that goes away must not kill the process through SIGPIPE: the thread starts with it blocked and
  // sees EPIPE instead.
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  thread_ = std::thread([state = state_] { run(state); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Writer::~Writer() {
  stop();
}

bool Writer::push(std::string line) noexcept {
  State& s = *state_;
  bool wake_thread = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping || s.lines >= s.limits.max_lines || line.size() > s.limits.max_bytes - s.bytes) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const std::size_t size = line.size();
    try {
      s.pending.push_back(std::move(line));
    } catch (...) {
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    ++s.lines;
    s.bytes += size;
    wake_thread = s.idle;
    s.idle = false;
  }
  s.queued.fetch_add(1, std::memory_order_relaxed);
  if (wake_thread) {
    s.wake.notify_one();
  }
  return true;
}

Stats Writer::stats() const noexcept {
  return Stats{state_->queued.load(std::memory_order_relaxed),
               state_->dropped.load(std::memory_order_acquire),
               state_->written.load(std::memory_order_acquire)};
}

bool Writer::stop() noexcept {
  std::lock_guard serialise(stop_mutex_);
  if (stopped_) {
    return finished_;
  }
  stopped_ = true;
  State& s = *state_;
  {
    std::unique_lock lock(s.mutex);
    const bool room = s.progress.wait_for(lock, std::chrono::milliseconds(100),
                                          [&] { return s.finished || s.lines < s.limits.max_lines; });
    s.stopping = true;
    s.idle = false;
    s.wake.notify_one();
    if (room) {
      s.progress.wait_for(lock, std::chrono::seconds(1), [&] { return s.finished; });
    }
    finished_ = s.finished;
  }
  if (finished_) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return finished_;
}

void Writer::run(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::vector<std::string> batch;
  std::vector<iovec> iov(max_iov);
  std::unique_lock lock(s.mutex);
  while (true) {
    while (s.pending.empty() && !s.stopping) {
      s.idle = true;
      s.wake.wait(lock);
    }
    s.idle = false;
    if (s.pending.empty()) {
      break;
    }
    batch.swap(s.pending);
    lock.unlock();

    // Write in gathered chunks and give the room back after each, so that a long batch frees the queue
    // as it goes rather than at its end.
    for (std::size_t begin = 0; begin < batch.size();) {
      const std::size_t end = std::min(batch.size(), begin + max_iov);
      std::size_t chunk_bytes = 0;
      for (std::size_t i = begin; i < end; ++i) {
        iov[i - begin] = iovec{batch[i].data(), batch[i].size()};
        chunk_bytes += batch[i].size();
      }
      const bool ok = write_fully(s.fd, iov.data(), static_cast<int>(end - begin));
      // Release: whoever sees these counts also sees that this write is over.
      (ok ? s.written : s.dropped).fetch_add(end - begin, std::memory_order_release);
      for (std::size_t i = begin; i < end; ++i) {
        std::string().swap(batch[i]);
      }
      {
        std::lock_guard chunk_lock(s.mutex);
        s.lines -= end - begin;
        s.bytes -= chunk_bytes;
      }
      s.progress.notify_all();
      begin = end;
    }
    batch.clear();
    lock.lock();
  }
  s.finished = true;
  lock.unlock();
  s.progress.notify_all();
}

}  // namespace logging
