#include "src/file/flush_behind.hpp"

#include <fcntl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/wake_signal.hpp"

namespace portwick::file {

namespace net = boost::asio;

namespace {

// The one flush behind writes that may run on a pool for blocking work at a time: a service of the pool's
// own context, so that it lives and ends with the pool that runs the flushes.
class FlushLane final : public net::execution_context::service {
 public:
  using key_type = FlushLane;
  static inline net::execution_context::id id;

  explicit FlushLane(net::execution_context& context) : net::execution_context::service(context) {}

  // Takes the lane; false when a flush holds it.
  bool take() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  void give_back() noexcept { busy_.store(false, std::memory_order_release); }

 private:
  void shutdown() override {}

  std::atomic<bool> busy_{false};
};

FlushLane& pool_lane() {
  return net::use_service<FlushLane>(sys::detail::pool_executor().context());
}

}  // namespace

// Shared by the owner and the flush in flight; `running`, `error` and `ended` are touched on the owner's
// executor only, the descriptor by the flush on the pool.
struct FlushBehind::State {
  explicit State(net::any_io_executor executor) : ended(std::move(executor)) {}
  sys::FileDescriptor own;
  bool running = false;
  int error = 0;
  sys::WakeSignal ended;  // notified when a flush ends
};

FlushBehind::FlushBehind(net::any_io_executor executor, int fd, std::uint64_t step)
    : executor_(std::move(executor)), state_(std::make_shared<State>(executor_)), step_(step) {
  state_->own = sys::FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// Its writer waited for the flush; should one still run, it touches only the state it shares.
FlushBehind::~FlushBehind() = default;

void FlushBehind::written(std::uint64_t written) {
  if (!state_->own || state_->running || written - started_at_ < step_) {
    return;
  }
  FlushLane& lane = pool_lane();
  if (!lane.take()) {
    return;
  }
  state_->running = true;
  started_at_ = written;
  // From the owner's executor once the writer has gone on, the flush on the pool, then its end told on
  // the owner's executor.
  auto flush = [state = state_, &lane, executor = executor_]() mutable noexcept {
    const int error = sys::flush_data(state->own.get());
    lane.give_back();
    net::post(executor, [state = std::move(state), error] {
      state->running = false;
      if (error != 0 && state->error == 0) {
        state->error = error;
      }
      state->ended.notify_all();
    });
  };
  net::post(executor_, [executor = executor_, flush = std::move(flush)]() mutable {
    sys::submit(executor, std::move(flush));
  });
}

net::awaitable<void> FlushBehind::idle() {
  while (state_->running) {
    // Bound to no cancellation slot: the wait ends with the flush, which cannot be interrupted.
    co_await state_->ended.async_wait(
        net::bind_cancellation_slot(net::cancellation_slot(), net::as_tuple(net::use_awaitable)));
  }
}

net::awaitable<std::optional<IoError>> FlushBehind::settle() {
  co_await idle();
  if (state_->error != 0) {
    co_return IoError::os(state_->error);
  }
  co_return std::nullopt;
}

}  // namespace portwick::file
