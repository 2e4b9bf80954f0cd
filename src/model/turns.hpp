// A bound on how many transfers started asynchronously run at once: each takes a turn before it starts and
// gives it back when it ends; past the bound, transfers wait for a turn.
//
// The turns are shared between the pages that ask for them (one page: one "origin"): a turn given back goes
// to the waiter whose page holds the fewest running turns, the longest waiter among those. A transfer that
// moves no byte for a while lends its turn (Turn::lend), so that a page whose sources went silent holds
// nobody else back; once it moves again it takes its turn back at once (Turn::reclaim), even past the bound:
// the bound is one on transfers that move bytes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace portwick::model {

class Turns {
  struct Waiter;

 public:
  explicit Turns(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // A turn held; giving it back (destruction) hands it on to a waiter. Movable; the Turns must outlive it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept
        : turns_(std::exchange(other.turns_, nullptr)),
          origin_(std::move(other.origin_)),
          lent_(std::exchange(other.lent_, false)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        give_back();
        turns_ = std::exchange(other.turns_, nullptr);
        origin_ = std::move(other.origin_);
        lent_ = std::exchange(other.lent_, false);
      }
      return *this;
    }
    ~Turn() { give_back(); }

    // Lends the turn to the waiters while its transfer moves nothing; no effect when already lent.
    void lend() noexcept;
    // Takes a lent turn back, without waiting; no effect when not lent.
    void reclaim() noexcept;
    bool lent() const noexcept { return lent_; }

   private:
    friend class Turns;
    Turn(Turns* turns, std::string origin) noexcept : turns_(turns), origin_(std::move(origin)) {}
    void give_back() noexcept {
      if (turns_ != nullptr) {
        std::exchange(turns_, nullptr)->release(origin_, lent_);
      }
    }

    Turns* turns_ = nullptr;
    std::string origin_;
    bool lent_ = false;
  };

  // A turn for a transfer of `origin` (the page's origin, or empty): at once when fewer than the bound run
  // and nobody waits, else when the turns given back or lent reach it. Waits on the awaiting coroutine's
  // executor. Cancelled while waiting, it leaves the line (or passes on a turn given to it meanwhile) and
  // ends with the operation_aborted exception.
  boost::asio::awaitable<Turn> take(std::string origin = {});

  std::size_t bound() const noexcept { return bound_; }
  // How many turns run (held and not lent).
  std::size_t running() const;

 private:
  void release(const std::string& origin, bool lent) noexcept;
  void lend(const std::string& origin) noexcept;
  void reclaim(const std::string& origin) noexcept;
  // Grants free turns to waiters, fairest first, and wakes them; takes the lock.
  void grant() noexcept;

  const std::size_t bound_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;                       // guarded by mutex_
  std::map<std::string, std::size_t> by_origin_;  // guarded by mutex_: running turns per origin, none at 0
  std::deque<std::shared_ptr<Waiter>> waiting_;   // guarded by mutex_, oldest first
};

}  // namespace portwick::model
