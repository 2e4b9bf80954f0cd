// The event loops the service runs its connections and transfers on, and how new ones are dealt to them.
//
// A connection stays on the loop it was given. The first loop takes the first connections, up to
// `first_loop_share` open at once; past that, each new connection goes to the loop with the fewest open.
// A page keeps a handful of connections (a browser opens at most six to one host): on one loop their
// requests are answered in the batches the loop wakes for, while the rest of the machine's cores stay free
// for the browser itself. Spread over every loop, the loops and the browser's threads outnumber the cores,
// and each request waits for a core (measured with a load generator of one thread and ten connections on
// two cores: each of two loops spent 1.9 of 5 s runnable without a core and woke for three requests a
// time). A crowd of connections, which one loop would hold back, is spread over all of them.
//
// Transfers started asynchronously go to every loop in turn: their work (TLS, files) is the service's own.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace portwick::server {

// How many connections the first loop holds before new ones are spread.
inline constexpr std::size_t first_loop_share = 16;

// The loop for a new connection, given how many each loop holds now.
std::size_t pick_loop(std::span<const std::size_t> open, std::size_t share = first_loop_share);

class Loops {
 public:
  // `loops` must not be empty, and each must be run by one thread: the connections on a loop take turns
  // without a strand.
  explicit Loops(std::vector<boost::asio::any_io_executor> loops);

  // A connection's place on a loop, from its accept to its end.
  struct Seat {
    boost::asio::any_io_executor executor;
    std::size_t loop = 0;
  };
  // Takes a seat for a new connection; give it back with `leave` when the connection ends. Safe from any
  // thread.
  Seat seat();
  void leave(const Seat& seat) noexcept;

  // The loop for the next transfer started asynchronously. Safe from any thread.
  boost::asio::any_io_executor next_transfer();

 private:
  std::vector<boost::asio::any_io_executor> loops_;
  std::unique_ptr<std::atomic<std::size_t>[]> open_;
  std::atomic<std::size_t> next_transfer_{0};
};

}  // namespace portwick::server
