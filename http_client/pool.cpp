/*
 * Keeps reusable connections in one list per origin, newest at the back, all under one mutex. put
 * files a connection under a fresh id and starts its idle timer; checkout takes from the back and
 * cancels that timer; expire, called by the timer, removes the entry with that id if it is still
 * there.
 */
#include "http_client/pool.hpp"

namespace http_client {

namespace net = boost::asio;

PoolKey pool_key_of(const url::Url& u) {
  return PoolKey{std::string(u.scheme()), std::string(u.host()), u.port_or_default().value_or(0)};
}

std::optional<Conn> ConnectionPool::checkout(const PoolKey& key) {
  // Declared before the lock, so rejected connections are destroyed after the mutex is released
  // and other callers do not wait for that.
  std::deque<Idle> dead;
  std::optional<Conn> found;
  {
    std::lock_guard lock(mutex_);
    const auto it = idle_.find(key);
    if (it == idle_.end()) {
      return std::nullopt;
    }
    auto& list = it->second;
    // Most recently used first: it is the least likely to have been closed by the peer.
    while (!list.empty() && !found) {
      Idle entry = std::move(list.back());
      list.pop_back();
      if (entry.timer) {
        entry.timer->cancel();
      }
      if (entry.conn.stream->idle_and_open()) {
        found = std::move(entry.conn);
      } else {
        dead.push_back(std::move(entry));
      }
    }
    if (list.empty()) {
      idle_.erase(it);
    }
  }
  return found;
}

void ConnectionPool::put(PoolKey key, Conn conn) {
  if (settings_.idle_timeout && settings_.idle_timeout->count() <= 0) {
    return;
  }
  Idle entry;
  entry.conn = std::move(conn);
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  if (list.size() >= settings_.max_idle_per_host) {
    return;
  }
  // The id tells expire which entry its timer belongs to. A wait that has already completed cannot
  // be cancelled, so expire may run after checkout took the entry; it then finds no such id and
  // leaves newer entries alone.
  entry.id = ++next_id_;
  if (settings_.idle_timeout) {
    entry.timer =
        std::make_unique<net::steady_timer>(entry.conn.stream->get_executor(), *settings_.idle_timeout);
    entry.timer->async_wait([weak = weak_from_this(), key, id = entry.id](boost::system::error_code ec) {
      if (ec) {
        return;
      }
      if (auto pool = weak.lock()) {
        pool->expire(key, id);
      }
    });
  }
  list.push_back(std::move(entry));
}

std::size_t ConnectionPool::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) {
    n += list.size();
  }
  return n;
}

void ConnectionPool::expire(const PoolKey& key, std::uint64_t id) {
  // Outlives the lock below, so the connection is destroyed with the mutex free.
  std::optional<Idle> closing;
  std::lock_guard lock(mutex_);
  const auto it = idle_.find(key);
  if (it == idle_.end()) {
    return;
  }
  auto& list = it->second;
  for (auto e = list.begin(); e != list.end(); ++e) {
    if (e->id == id) {
      closing.emplace(std::move(*e));
      list.erase(e);
      break;
    }
  }
  if (list.empty()) {
    idle_.erase(it);
  }
}

}  // namespace http_client
