// Flushing a file to storage while it is still being written. A download asks the system to start writing
// its bytes back as they arrive, but a disk with a write cache (most SSDs, or a virtual disk whose host
// caches) may hold them there until the file is flushed: the flush before the rename then waits for the
// whole file. Flushing behind the writes, on the pool for blocking work while the next bytes arrive, leaves
// that last flush little more than the bytes of the last step.
//
// One such flush runs on the pool for blocking work at a time, so that downloads never hold more than one
// of its threads with it; a file whose turn comes while another file's flush runs is flushed at a later
// write. The flush of a file belongs to its FlushBehind, and its writer waits for it to end (run() or
// settle()) before it goes: no flush outlives the download that started it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "src/file/io_error.hpp"

namespace portwick::file {

class FlushBehind {
 public:
  // Flushes the file open as `fd` behind its writes, every `step` bytes, from `executor` (the writer's,
  // which runs one handler at a time). The flushes use a descriptor of their own, so that closing `fd`
  // never races one; when none can be made, nothing is flushed behind (the last flush then does it all).
  FlushBehind(boost::asio::any_io_executor executor, int fd, std::uint64_t step);
  ~FlushBehind();
  FlushBehind(const FlushBehind&) = delete;
  FlushBehind& operator=(const FlushBehind&) = delete;

  // Tells that the file now holds `written` bytes: starts a flush when `step` bytes were written since the
  // last one started, and no other flush runs on the pool. Call it on the executor.
  void written(std::uint64_t written);

  // Waits, on the executor and without being cancelled, until no flush of this file runs; then gives the
  // first error a flush of it met. The file's own flush afterwards may not be told of that error again
  // (the system reports a write-back error once per open file), so a download must fail with it.
  boost::asio::awaitable<std::optional<IoError>> settle();

  // Runs `work` (the writes of the file) and then waits, as settle() does, until no flush of this file runs,
  // however `work` ended: with a value, which it gives, or with an exception (a cancellation included),
  // which it throws again once the flush has ended. The error of a flush is left for settle().
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> work) {
    std::optional<T> done;
    std::exception_ptr thrown;
    try {
      done.emplace(co_await std::move(work));
    } catch (...) {
      thrown = std::current_exception();
    }
    // A cancelled caller waits too: the flush cannot be interrupted.
    const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    co_await idle();
    co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    co_return std::move(*done);
  }

 private:
  struct State;

  // Waits, without being cancelled, until no flush of this file runs.
  boost::asio::awaitable<void> idle();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::uint64_t step_;
  std::uint64_t started_at_ = 0;  // bytes written when the last flush started
};

}  // namespace portwick::file
