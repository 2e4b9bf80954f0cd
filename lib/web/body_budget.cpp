/*
 * Bounds body memory through one shared atomic counter, from which leases draw in coarse steps and
 * to which they return what they hold.
 */
#include "lib/web/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace web {

bool BodyBudget::take(std::size_t bytes) {
  std::size_t left = left_.load();
  // A failed exchange reloads `left`, so the check reruns and the subtraction cannot wrap.
  do {
    if (left < bytes) {
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - bytes));
  return true;
}

void BodyBudget::give_back(std::size_t bytes) {
  left_.fetch_add(bytes);
}

BodyLease::BodyLease(BodyLease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}

BodyLease& BodyLease::operator=(BodyLease&& other) noexcept {
  if (this != &other) {
    // Overwriting first would lose the held bytes to the budget for good.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

bool BodyLease::cover(std::size_t total) {
  if (budget_ == nullptr || total <= held_) {
    return true;
  }
  constexpr std::size_t step = 64 * 1024;
  // With 65536 held and a total of 70000, 4464 are missing but 65536 are taken.
  const std::size_t wanted = std::max(total - held_, step);
  if (budget_->take(wanted)) {
    held_ += wanted;
    return true;
  }
  // Near the end of the budget a step may be too much where the exact need is not.
  if (wanted > total - held_ && budget_->take(total - held_)) {
    held_ = total;
    return true;
  }
  return false;
}

void BodyLease::release() {
  if (budget_ != nullptr && held_ > 0) {
    budget_->give_back(held_);
  }
  held_ = 0;
}

}  // namespace web
