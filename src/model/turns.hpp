// A bound on how many transfers started asynchronously run at once: each takes a turn before it starts and
// gives it back when it ends; past the bound, transfers wait for a turn in the order they asked for one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace portwick::model {

class Turns {
  struct Waiter;

 public:
  explicit Turns(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn held; giving it back (destruction) hands it to the longest waiter. Movable; the Turns must
  // outlive it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        give_back();
        turns_ = std::exchange(other.turns_, nullptr);
      }
      return *this;
    }
    ~Turn() { give_back(); }

   private:
    friend class Turns;
    explicit Turn(Turns* turns) noexcept : turns_(turns) {}
    void give_back() noexcept {
      if (turns_ != nullptr) {
        std::exchange(turns_, nullptr)->release();
      }
    }

    Turns* turns_ = nullptr;
  };

  // A turn, at once when fewer than the bound are running, else once every earlier waiter has had one.
  // Waits on the awaiting coroutine's executor. Cancelled while waiting, it leaves the line (or passes on
  // a turn given to it meanwhile) and ends with the operation_aborted exception.
  boost::asio::awaitable<Turn> take();

  std::size_t bound() const noexcept { return bound_; }

 private:
  void release() noexcept;

  const std::size_t bound_;
  std::mutex mutex_;
  std::size_t running_ = 0;                      // guarded by mutex_
  std::deque<std::shared_ptr<Waiter>> waiting_;  // guarded by mutex_, oldest first
};

}  // namespace portwick::model
