/*
 * Lets a transfer be cancelled by its identifier from another thread. enter() lists a waiter under
 * the id and returns a ticket sharing it; cancel() flags the listed waiters and wakes them, and
 * leave() unlists the ticket's own. The mutex guards the map, while the flag is atomic because
 * tickets read it without the lock.
 */
#include "src/model/cancels.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "lib/sys/wake_signal.hpp"

namespace portwick::model {

namespace net = boost::asio;

struct CancelRegistry::Waiter {
  Waiter(std::string id, const net::any_io_executor& executor) : id(std::move(id)), named(executor) {}

  const std::string id;
  // Used on its executor only: cancel() posts its notification there.
  sys::WakeSignal named;
  std::atomic<bool> cancelled{false};
};

CancelRegistry::Ticket::Ticket(Ticket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), waiter_(std::move(other.waiter_)) {}

CancelRegistry::Ticket& CancelRegistry::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The ticket's present waiter must be unlisted before it is overwritten, or it would stay in
    // the registry with no ticket to remove it.
    leave();
    registry_ = std::exchange(other.registry_, nullptr);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void CancelRegistry::Ticket::leave() noexcept {
  if (registry_ != nullptr) {
    registry_->remove(waiter_);
    registry_ = nullptr;
    waiter_.reset();
  }
}

bool CancelRegistry::Ticket::cancelled() const noexcept {
  return waiter_ && waiter_->cancelled.load();
}

net::awaitable<void> CancelRegistry::Ticket::wait() const {
  // The local copy keeps the waiter alive while the coroutine is suspended, even if the ticket
  // leaves meanwhile.
  const std::shared_ptr<Waiter> waiter = waiter_;
  if (!waiter) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
  // cancel() sets the flag, then posts the notification to this executor; one that comes before the wait
  // below is kept for it.
  if (!waiter->cancelled.load()) {
    co_await waiter->named.async_wait(net::as_tuple(net::use_awaitable));
  }
  // The wait's own error is discarded and the flag decides: a wait that ended without a cancel
  // throws operation_aborted, so a normal return means cancelled.
  if (!waiter->cancelled.load()) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

CancelRegistry::Ticket CancelRegistry::enter(std::string id, const net::any_io_executor& executor) {
  // The waiter takes a copy of the id, since remove() looks it up by that after the original has
  // moved into the map.
  auto waiter = std::make_shared<Waiter>(id, executor);
  std::lock_guard lock(mutex_);
  running_[std::move(id)].push_back(waiter);
  return Ticket(this, std::move(waiter));
}

std::size_t CancelRegistry::cancel(std::string_view id) {
  std::vector<std::shared_ptr<Waiter>> named;
  {
    std::lock_guard lock(mutex_);
    const auto found = running_.find(id);
    if (found == running_.end()) {
      return 0;
    }
    for (const auto& waiter : found->second) {
      // Counts a waiter only on its first cancel: with two transfers under one id, the first call
      // returns 2 and a repeat returns 0.
      if (!waiter->cancelled.exchange(true)) {
        named.push_back(waiter);
      }
    }
  }
  for (const auto& waiter : named) {
    // Posted after the lock is released; the captured pointer keeps the waiter alive until the
    // handler has run.
    net::post(waiter->named.get_executor(), [waiter] { waiter->named.notify_one(); });
  }
  return named.size();
}

void CancelRegistry::remove(const std::shared_ptr<Waiter>& waiter) noexcept {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(waiter->id);
  if (found == running_.end()) {
    return;
  }
  auto& list = found->second;
  // Matches by pointer, so other transfers under the same id stay listed.
  list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
  if (list.empty()) {
    running_.erase(found);
  }
}

}  // namespace portwick::model
