// The bound on what the transfers started asynchronously keep of their requests from their start to their
// end, all together: each takes its place in the budget before it starts (none left: it is served in its
// call instead) and gives it back when it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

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
    // Gives the place back now; no effect on an empty or released one.
    void release() noexcept { held_.reset(); }

   private:
    friend class Budget;
    struct Bytes {
      std::size_t count;
      void operator()(Budget* budget) const noexcept { budget->give_back(count); }
    };
    Place(Budget* budget, std::size_t bytes) noexcept : held_(budget, Bytes{bytes}) {}

    std::unique_ptr<Budget, Bytes> held_;
  };

  // A place for `bytes`: `least` when that is more, or `bytes` exactly when only that much is left; none
  // (nothing taken) when fewer are left. Thread-safe.
  std::optional<Place> take(std::size_t bytes);

  std::size_t left() const;

 private:
  void give_back(std::size_t bytes) noexcept;

  mutable std::mutex mutex_;
  std::size_t left_;  // guarded by mutex_
};

}  // namespace portwick::model
