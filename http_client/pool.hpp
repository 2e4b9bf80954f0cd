// The pool of idle connections of one client, keyed by scheme, host and port.
//
// A connection whose response was read to its end and that may be kept alive is put back; the pool closes
// it after the idle lifetime (its timer runs on the connection's executor), when the host already has as
// many idle connections as allowed, or when the pool is dropped. Checking out takes the most recently used
// connection that still looks alive and closes the ones the peer has closed meanwhile. Thread-safe.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http_client/connect.hpp"
#include "lib/url/url.hpp"

namespace http_client {

struct PoolSettings {
  std::optional<Duration> idle_timeout = std::chrono::seconds(90);
  std::size_t max_idle_per_host = std::numeric_limits<std::size_t>::max();
};

struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

// The key of a URL's origin (the port is the scheme's default when the URL has none).
PoolKey pool_key_of(const url::Url& u);

// Owned by a shared pointer: an idle timer holds a weak reference to it.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  explicit ConnectionPool(PoolSettings settings) : settings_(settings) {}

  // The most recently used idle connection for the key that still looks alive, or none.
  std::optional<Conn> checkout(const PoolKey& key);
  // Keeps the connection for a later checkout, or closes it when the settings leave no room.
  void put(PoolKey key, Conn conn);
  // Idle connections held right now.
  std::size_t idle_count() const;

 private:
  struct Idle {
    Conn conn;
    std::uint64_t id = 0;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };

  void expire(const PoolKey& key, std::uint64_t id);

  PoolSettings settings_;
  mutable std::mutex mutex_;
  std::map<PoolKey, std::deque<Idle>> idle_;
  std::uint64_t next_id_ = 0;
};

}  // namespace http_client
