// Clients and a server harness for the connection tests: an in-process server running `serve_connection`
// on an ephemeral loopback port, a raw TCP client with bounded waits, and an HTTP/2 client on nghttp2.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/web/connection.hpp"
#include "lib/web/service.hpp"
#include "tests/support/loopback_server.hpp"

struct nghttp2_session;

namespace webtest {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1 (a port the kernel picks, never one of the service's range) and serves every
// connection with `serve_connection` (given `options`) on a loop of its own, run by one thread, as the
// service runs each of its loops. Stops it on destruction.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const web::Service> service, web::ConnectionOptions options = {});

  std::uint16_t port() const { return server_.port(); }

 private:
  test_support::LoopbackServer server_;
};

// A blocking TCP client whose reads give up after a deadline.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  void shutdown_write();
  void close();
  // Appends what arrives within `wait` to `received()`; false when the peer closed (or reset) the connection.
  bool read_for(std::chrono::milliseconds wait);
  // Reads until the peer closes or `deadline` passes; true when it closed.
  bool read_until_closed(std::chrono::milliseconds deadline = 5s);
  std::string& received() { return received_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string received_;
};

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lowercase names; repeated names joined with ","
  std::string body;
  std::string raw_head;
};

// Takes one complete HTTP/1.1 reply off the front of `data`, reading more from `client` until it is complete
// or `deadline` passes. `head_request`: the reply has no body whatever its content-length.
std::optional<Reply> read_reply(RawClient& client, bool head_request = false,
                                std::chrono::milliseconds deadline = 5s);

// A minimal HTTP/2 client (prior knowledge) over a RawClient.
class H2Client {
 public:
  struct Stream {
    std::optional<Reply> reply;  // set once the reply headers arrived
    bool closed = false;
    std::uint32_t close_code = 0;
  };
  struct OutgoingBody {
    std::string data;
    std::size_t sent = 0;
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Submits a request; returns its stream id. `headers` are regular fields; :authority is "localhost".
  std::int32_t submit(const std::string& method, const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::optional<std::string> body = std::nullopt);
  void reset(std::int32_t stream_id);
  // Exchanges frames until `stream_id` is closed or `deadline` passes; true when it closed.
  bool run_until_closed(std::int32_t stream_id, std::chrono::milliseconds deadline = 5s);
  // Exchanges frames for `wait`; false when the connection ended.
  bool pump_for(std::chrono::milliseconds wait);
  Stream& stream(std::int32_t stream_id) { return streams_[stream_id]; }
  bool goaway_received() const { return goaway_received_; }
  RawClient& raw() { return raw_; }

 private:
  bool flush();
  bool receive(std::chrono::milliseconds wait);

  RawClient raw_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::vector<std::unique_ptr<OutgoingBody>> outgoing_;
  bool goaway_received_ = false;

  friend struct H2Callbacks;
};

}  // namespace webtest
