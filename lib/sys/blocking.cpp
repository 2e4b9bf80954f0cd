#include "lib/sys/blocking.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sys {

namespace {

// The pool in force: set by its constructor, cleared once it is joined.
std::atomic<boost::asio::io_context*> in_force{nullptr};

[[noreturn]] void misuse(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace

unsigned default_blocking_threads() {
  return std::max(2u, std::thread::hardware_concurrency());
}

BlockingPool::BlockingPool(unsigned threads) : work_(context_.get_executor()) {
  const unsigned count = std::max(1u, threads);
  threads_.reserve(count);
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  } catch (...) {
    // No job can have been submitted yet: the threads started end at once.
    finish();
    throw;
  }
  boost::asio::io_context* none = nullptr;
  if (!in_force.compare_exchange_strong(none, &context_)) {
    misuse("a pool for blocking work is in force already");
  }
}

void BlockingPool::finish() {
  work_.reset();
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

BlockingPool::~BlockingPool() {
  join();
}

void BlockingPool::join() {
  if (joined_) {
    return;
  }
  finish();
  joined_ = true;
  in_force.store(nullptr);
}

namespace detail {

boost::asio::io_context::executor_type pool_executor() {
  boost::asio::io_context* pool = in_force.load();
  if (pool == nullptr) {
    misuse("blocking work submitted with no pool for blocking work in force");
  }
  return pool->get_executor();
}

}  // namespace detail

}  // namespace sys
