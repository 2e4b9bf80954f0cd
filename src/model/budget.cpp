#include "src/model/budget.hpp"

#include <algorithm>

namespace portwick::model {

void Budget::Place::release() noexcept {
  if (budget_ != nullptr && bytes_ > 0) {
    budget_->left_.fetch_add(bytes_);
  }
  budget_ = nullptr;
  bytes_ = 0;
}

bool Budget::take_exactly(std::size_t bytes) noexcept {
  std::size_t left = left_.load();
  do {
    if (left < bytes) {
      return false;
    }
  } while (!left_.compare_exchange_weak(left, left - bytes));
  return true;
}

std::optional<Budget::Place> Budget::take(std::size_t bytes) {
  const std::size_t wanted = std::max(bytes, least);
  if (take_exactly(wanted)) {
    return Place(this, wanted);
  }
  // Near the end of the budget the least place may be too much where the exact need is not.
  if (wanted > bytes && take_exactly(bytes)) {
    return Place(this, bytes);
  }
  return std::nullopt;
}

}  // namespace portwick::model
