// The bound on request bodies buffered across the whole service: every connection takes what its bodies
// hold from one budget and gives it back when the request is done. A body that cannot be covered gets 503.
#pragma once

#include <atomic>
#include <cstddef>

namespace web {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : left_(bytes) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `bytes` from the budget; false (nothing taken) when fewer are left. Thread-safe.
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t left() const { return left_.load(); }

 private:
  std::atomic<std::size_t> left_;
};

// What one request's body holds of a budget (none: unbounded); given back on destruction. Move-only.
class BodyLease {
 public:
  explicit BodyLease(BodyBudget* budget = nullptr) : budget_(budget) {}
  BodyLease(BodyLease&& other) noexcept;
  BodyLease& operator=(BodyLease&& other) noexcept;
  BodyLease(const BodyLease&) = delete;
  BodyLease& operator=(const BodyLease&) = delete;
  ~BodyLease() { release(); }

  // Makes the lease cover a body of `total` bytes, taking what is missing in steps of at least 64 KiB;
  // false when the budget cannot give it (the lease keeps what it had).
  bool cover(std::size_t total);
  void release();

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace web
