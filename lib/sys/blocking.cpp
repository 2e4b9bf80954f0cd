#include "lib/sys/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sys {

namespace {

// The pool in force: set by its constructor, cleared once it is joined.
std::atomic<boost::asio::thread_pool*> in_force{nullptr};

[[noreturn]] void misuse(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

unsigned default_blocking_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(unsigned threads) : pool_(std::max(1u, threads)) {
  boost::asio::thread_pool* none = nullptr;
  if (!in_force.compare_exchange_strong(none, &pool_)) {
    misuse("a pool for blocking work is in force already");
  }
}

BlockingPool::~BlockingPool() {
  join();
}

void BlockingPool::join() {
  if (joined_) {
    return;
  }
  pool_.join();
  joined_ = true;
  in_force.store(nullptr);
}

namespace detail {

boost::asio::thread_pool::executor_type pool_executor() {
  boost::asio::thread_pool* pool = in_force.load();
  if (pool == nullptr) {
    misuse("blocking work submitted with no pool for blocking work in force");
  }
  return pool->get_executor();
}

}  // namespace detail

}  // namespace sys
