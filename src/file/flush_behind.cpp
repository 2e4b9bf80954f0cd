#include "src/file/flush_behind.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"

namespace portwick::file {

namespace net = boost::asio;

namespace {

// Whether a flush behind writes runs anywhere in the process.
std::atomic<bool> g_flushing{false};

}  // namespace

// Shared by the owner and the flush in flight; `running`, `error` and `on_idle` are touched on the owner's
// executor only, the descriptor by the flush on the pool.
struct FlushBehind::State {
  sys::FileDescriptor own;
  bool running = false;
  int error = 0;
  std::function<void()> on_idle;  // set while settle() waits
};

FlushBehind::FlushBehind(net::any_io_executor executor, int fd, std::uint64_t step)
    : executor_(std::move(executor)), state_(std::make_shared<State>()), step_(step) {
  state_->own = sys::FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

FlushBehind::~FlushBehind() {
  // A flush still running finishes on its own; nobody waits for it any more.
  state_->on_idle = nullptr;
}

void FlushBehind::written(std::uint64_t written) {
  if (!state_->own || state_->running || written - started_at_ < step_) {
    return;
  }
  if (g_flushing.exchange(true, std::memory_order_acquire)) {
    return;
  }
  state_->running = true;
  started_at_ = written;
  net::co_spawn(
      executor_,
      [state = state_]() -> net::awaitable<void> {
        auto job = [state]() noexcept {
          const int error = sys::flush_data(state->own.get());
          g_flushing.store(false, std::memory_order_release);
          return error;
        };
        const int error = co_await sys::run_blocking(std::move(job));
        state->running = false;
        if (error != 0 && state->error == 0) {
          state->error = error;
        }
        if (state->on_idle) {
          std::exchange(state->on_idle, nullptr)();
        }
      },
      net::detached);
}

net::awaitable<std::optional<IoError>> FlushBehind::settle() {
  while (state_->running) {
    net::steady_timer idle(executor_, net::steady_timer::time_point::max());
    state_->on_idle = [&idle] { idle.cancel(); };
    struct Forget {
      State& state;
      ~Forget() { state.on_idle = nullptr; }
    } forget{*state_};
    // Bound to no cancellation slot: the wait ends with the flush, which cannot be interrupted.
    co_await idle.async_wait(
        net::bind_cancellation_slot(net::cancellation_slot(), net::as_tuple(net::use_awaitable)));
  }
  if (state_->error != 0) {
    co_return IoError::os(state_->error);
  }
  co_return std::nullopt;
}

}  // namespace portwick::file
