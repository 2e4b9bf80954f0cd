#include "src/model/budget.hpp"

#include <algorithm>

namespace portwick::model {

std::optional<Budget::Place> Budget::take(std::size_t bytes) {
  const std::size_t wanted = std::max(bytes, least);
  std::size_t taken = 0;
  {
    const std::lock_guard lock(mutex_);
    if (left_ >= wanted) {
      taken = wanted;
    } else if (left_ >= bytes) {
      // Near the end of the budget the least place may be too much where the exact need is not.
      taken = bytes;
    } else {
      return std::nullopt;
    }
    left_ -= taken;
  }
  return Place(this, taken);
}

std::size_t Budget::left() const {
  const std::lock_guard lock(mutex_);
  return left_;
}

void Budget::give_back(std::size_t bytes) noexcept {
  const std::lock_guard lock(mutex_);
  left_ += bytes;
}

}  // namespace portwick::model
