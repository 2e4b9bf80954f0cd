/*
 * Keeps a non-empty list of executors and deals them out in rotation through an atomic counter.
 */
#include "src/server/loops.hpp"

#include <stdexcept>
#include <utility>

namespace portwick::server {

Loops::Loops(std::vector<boost::asio::any_io_executor> loops) : loops_(std::move(loops)) {
  // An empty list would make next_transfer() divide by zero.
  if (loops_.empty()) {
    throw std::invalid_argument("the service needs at least one event loop");
  }
}

boost::asio::any_io_executor Loops::next_transfer() {
  // Relaxed order is enough, as the counter guards no other data; with two loops, counts 0, 1, 2
  // pick loops 0, 1, 0.
  return loops_[next_transfer_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace portwick::server
