// The bound on what the transfers started asynchronously keep of their requests from their start to their
// end, all together: each takes its place in the budget before it starts (none left: it is served in its
// call instead) and gives it back when it ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace portwick::model {

class Budget {
 public:
  // The least a place takes, so that the bound also counts what a transfer holds besides its texts.
  static constexpr std::size_t least = 64 * 1024;

  explicit Budget(std::size_t bytes) : left_(bytes) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // A place held in the budget, given back on destruction or release(). Movable; the budget must outlive it.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Place() { release(); }

    // Gives the place back now; no effect on an empty or released one.
    void release() noexcept;

   private:
    friend class Budget;
    Place(Budget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}

    Budget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // A place for `bytes`: `least` when that is more, or `bytes` exactly when only that much is left; none
  // (nothing taken) when fewer are left. Thread-safe.
  std::optional<Place> take(std::size_t bytes);

  std::size_t left() const noexcept { return left_.load(); }

 private:
  bool take_exactly(std::size_t bytes) noexcept;

  std::atomic<std::size_t> left_;
};

}  // namespace portwick::model
