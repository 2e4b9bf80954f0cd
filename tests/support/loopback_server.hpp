// Small scripted peers on loopback for the client's tests: a server that accepts on 127.0.0.1 at a port the
// kernel picks (never one of the service's range 63368-63378) and runs the test's session on every
// connection, over plain TCP or TLS; and an HTTP/1.1 peer on top of it that records every request.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_support {

struct Identity;  // tests/support/certificates.hpp

// One HTTP/1.1 request as a peer received it.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string head;  // the request line and fields, through the empty line
  std::string body;  // de-chunked

  // The values of every field `name` (lower case), as sent.
  std::vector<std::string> header(std::string_view name) const;
};

// One accepted connection, plain TCP or TLS with the handshake done. Operations are coroutines on the
// server's executor; failures (the client gone, a reset) come back as values, never as exceptions.
class PeerConnection {
 public:
  class Impl;
  explicit PeerConnection(std::unique_ptr<Impl> impl);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // What arrived up to and including `delimiter`; nothing when the connection failed or ended first. Bytes
  // read past it stay for the next read.
  boost::asio::awaitable<std::optional<std::string>> read_until(std::string_view delimiter);
  // The next `n` bytes; nothing when the connection failed or ended first.
  boost::asio::awaitable<std::optional<std::string>> read_exactly(std::size_t n);
  // A request head (method, target and head filled in); nothing when the connection ended first.
  boost::asio::awaitable<std::optional<HttpRequest>> read_head();
  // The body the head announces (content-length or chunked) into `request.body`; false when the connection
  // ended first.
  boost::asio::awaitable<bool> read_body(HttpRequest& request);
  // Writes all of `bytes`; false on failure.
  boost::asio::awaitable<bool> write(std::string_view bytes);
  // Sends TLS close_notify and waits for the client's (nothing on plain TCP).
  boost::asio::awaitable<void> shutdown_tls();
  // Closes the TCP socket at once (no close_notify).
  void close();

  boost::asio::ip::tcp::socket& socket();
  boost::asio::any_io_executor executor();

 private:
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  const Identity* tls = nullptr;  // TLS with this identity; a failed handshake ends the connection
  bool once = false;              // accept a single connection
  int threads = 1;                // serving on threads of its own: how many
};

// Accepts connections and runs `session` on each, in a task of its own. The server stops accepting when it
// goes; sessions still running end with their connections (on the test's context: when it runs again or
// goes; on the server's own thread: before the destructor returns).
class LoopbackServer {
 public:
  using Session = std::function<boost::asio::awaitable<void>(PeerConnection&)>;
  using Options = ServerOptions;

  // Serves on `io`, as the test runs it.
  LoopbackServer(boost::asio::io_context& io, Session session, Options options = {});
  // Serves on threads of its own, stopped and joined when the server goes.
  explicit LoopbackServer(Session session, Options options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https" with TLS).
  std::string origin() const;
  std::string url(std::string_view path = "/") const { return origin() + std::string(path); }
  // Connections accepted so far.
  int connections() const;

  struct State;

 private:
  std::unique_ptr<boost::asio::io_context> own_io_;  // with threads of its own only
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

// A scripted HTTP/1.1 peer: reads each request with its body, records it, then lets the script answer.
class HttpPeer {
 public:
  // Answers one request (already recorded in `requests`); returns whether the connection serves another.
  using Script = std::function<boost::asio::awaitable<bool>(PeerConnection&, const HttpRequest&)>;

  HttpPeer(boost::asio::io_context& io, Script script, const Identity* tls = nullptr);

  std::uint16_t port() const { return server_.port(); }
  std::string origin() const { return server_.origin(); }
  std::string url(std::string_view path = "/") const { return server_.url(path); }
  int connections() const { return server_.connections(); }

  std::vector<HttpRequest> requests;
  int closed_by_peer = 0;  // connections on which the client's end was seen while waiting for a request

 private:
  boost::asio::awaitable<void> serve(PeerConnection& connection);

  Script script_;
  LoopbackServer server_;
};

// Scripts: writes `text` and keeps the connection when `keep`.
HttpPeer::Script reply(std::string text, bool keep = true);
// Writes the text the function makes of each request, and keeps the connection while writes succeed.
HttpPeer::Script answer(std::function<std::string(const HttpRequest&)> make);
// Answers nothing and keeps the connection: the next read sees the client go away.
HttpPeer::Script silent();

}  // namespace test_support
