// The event loops the service runs on, and what runs on which.
//
// Every connection is served on the first loop, and stays there. A page keeps a handful of connections (a
// browser opens at most six to one host) and asks little of each; on one loop their requests are answered
// in the batches the loop wakes for, and the other cores stay free for the browser itself. Spread over every
// loop, the loops and the load's own threads outnumber the cores and each request waits for one: measured
// on two cores against a load generator of one thread, dealing connections to two loops in turn gave 0.76x
// nginx's rate (one worker) at a p99 of 3.9 against 0.26 ms with 10 connections, each loop runnable
// without a core for 1.9 of 5 s; on one loop, 0.94-1.06x nginx's rate at 0.7-1.5x its p99 in two runs, with
// 1 to 100 connections and one or two load threads.
//
// Transfers started asynchronously go to every loop in turn: their work (TLS, files) is the service's own
// and uses every core.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace portwick::server {

// How many event loops to run: one per core, but no more than one per 64 open descriptors the process may
// have (at least one). Each loop holds descriptors of its own (its event queue and its wake-up), and the
// connections, transfers and files need the rest: under a low limit on a machine with many cores (32
// descriptors, 16 cores) one loop per core would leave nothing to serve with, or not even start.
unsigned loop_count(unsigned cores, std::uint64_t descriptor_limit) noexcept;

class Loops {
 public:
  // `loops` must not be empty, and each must be run by one thread: the connections and transfers on a loop
  // take turns there without a lock or a strand.
  explicit Loops(std::vector<boost::asio::any_io_executor> loops);

  // The loop every connection is served on.
  const boost::asio::any_io_executor& connections() const noexcept { return loops_.front(); }

  // The loop for the next transfer started asynchronously. Safe from any thread.
  boost::asio::any_io_executor next_transfer();

 private:
  std::vector<boost::asio::any_io_executor> loops_;
  std::atomic<std::size_t> next_transfer_{0};
};

}  // namespace portwick::server
