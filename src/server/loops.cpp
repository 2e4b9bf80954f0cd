#include "src/server/loops.hpp"

#include <stdexcept>
#include <utility>

namespace portwick::server {

std::size_t pick_loop(std::span<const std::size_t> open, std::size_t share) {
  if (open.empty() || open[0] < share) {
    return 0;
  }
  std::size_t fewest = 0;
  for (std::size_t i = 1; i < open.size(); ++i) {
    if (open[i] < open[fewest]) {
      fewest = i;
    }
  }
  return fewest;
}

Loops::Loops(std::vector<boost::asio::any_io_executor> loops)
    : loops_(std::move(loops)), open_(std::make_unique<std::atomic<std::size_t>[]>(loops_.size())) {
  if (loops_.empty()) {
    throw std::invalid_argument("the service needs at least one event loop");
  }
}

Loops::Seat Loops::seat() {
  // Seats are taken by the accept loop alone; leaving runs on the loops meanwhile, so the counts read here
  // may be a connection behind, which only moves the choice by one.
  std::vector<std::size_t> open(loops_.size());
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    open[i] = open_[i].load(std::memory_order_relaxed);
  }
  const std::size_t loop = pick_loop(open);
  open_[loop].fetch_add(1, std::memory_order_relaxed);
  return Seat{loops_[loop], loop};
}

void Loops::leave(const Seat& seat) noexcept {
  open_[seat.loop].fetch_sub(1, std::memory_order_relaxed);
}

boost::asio::any_io_executor Loops::next_transfer() {
  return loops_[next_transfer_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace portwick::server
