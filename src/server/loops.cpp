/*
 * Sizes the set of event loops, then deals its executors out in rotation through one atomic
 * counter.
 */
#include "src/server/loops.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace portwick::server {

unsigned loop_count(unsigned cores, std::uint64_t descriptor_limit) noexcept {
  constexpr std::uint64_t descriptors_per_loop = 64;
  const std::uint64_t affordable = std::max<std::uint64_t>(1, descriptor_limit / descriptors_per_loop);
  // With 16 cores and a limit of 256, min(16, 256 / 64) gives 4 loops; zero cores count as one.
  return static_cast<unsigned>(std::min<std::uint64_t>(std::max(1u, cores), affordable));
}

Loops::Loops(std::vector<boost::asio::any_io_executor> loops) : loops_(std::move(loops)) {
  if (loops_.empty()) {
    throw std::invalid_argument("the service needs at least one event loop");
  }
}

boost::asio::any_io_executor Loops::next_transfer() {
  // Relaxed order suffices because the counter publishes no other data; the constructor's refusal
  // of an empty list keeps the modulo from dividing by zero.
  return loops_[next_transfer_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace portwick::server
