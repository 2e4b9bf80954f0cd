/*
 * Runs scripted TCP or TLS peers on the loopback address. An accept loop starts a coroutine for
 * each connection, which does the TLS handshake if there is one, wraps the socket in a connection
 * object and hands it to the test's session; the HTTP peer is such a session, reading requests in
 * a loop and passing them to a script. Received bytes collect in one buffer per connection, from
 * which the read functions take what they need and leave the rest for the next. Coroutines share
 * ownership of the server's state, so it outlives the server object while they still need it.
 */
#include "tests/support/loopback_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <variant>

#include "lib/text/ascii.hpp"
#include "tests/support/certificates.hpp"

namespace test_support {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Operations return their error code as a value instead of throwing, so a lost connection is an
// ordinary result for a session.
constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

// The service's own ports stay free for the service.
constexpr std::uint16_t kServiceFirstPort = 63368;
constexpr std::uint16_t kServiceLastPort = 63378;

}  // namespace

// `name` must be in lower case, as it is looked up in a lowered copy of the head. Offsets are the
// same in both, so values are cut from the original and keep their case. The leading line break
// keeps the request line from matching, and repeated headers give one entry each, in order.
std::vector<std::string> HttpRequest::header(std::string_view name) const {
  std::vector<std::string> out;
  const std::string lower = text::to_ascii_lower(head);
  const std::string key = "\r\n" + std::string(name) + ": ";
  for (auto at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    const auto begin = at + key.size();
    out.push_back(head.substr(begin, head.find("\r\n", begin) - begin));
  }
  return out;
}

// One connection, plain or TLS, behind a single interface: the variant's alternative is fixed at
// construction and picks the stream for each operation.
class PeerConnection::Impl {
 public:
  using TlsStream = net::ssl::stream<tcp::socket>;

  explicit Impl(tcp::socket socket) : stream_(std::move(socket)) {}
  Impl(tcp::socket socket, net::ssl::context& tls)
      : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {}

  // For TLS this is the TCP socket beneath, so closing it sends no TLS close message.
  tcp::socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      return tls->next_layer();
    }
    return std::get<tcp::socket>(stream_);
  }

  // Only for a connection built with a TLS context; on a plain one `std::get` throws.
  net::awaitable<bool> handshake() {
    auto [ec] =
        co_await std::get<TlsStream>(stream_).async_handshake(net::ssl::stream_base::server, kAsTuple);
    co_return !ec;
  }

  // Reads what arrives next onto `buffered`; false on failure or end.
  net::awaitable<bool> fill() {
    char chunk[16 * 1024];
    // The generic lambda gives both stream types the same awaitable type, which lets the
    // conditional below choose between them.
    auto read = [&](auto& stream) { return stream.async_read_some(net::buffer(chunk), kAsTuple); };
    auto [ec, n] = std::holds_alternative<TlsStream>(stream_) ? co_await read(std::get<TlsStream>(stream_))
                                                              : co_await read(std::get<tcp::socket>(stream_));
    buffered.append(chunk, n);
    co_return !ec;
  }

  // `bytes` is not copied: what it views must stay alive until the write has finished.
  net::awaitable<bool> write(std::string_view bytes) {
    auto send = [&](auto& stream) { return net::async_write(stream, net::buffer(bytes), kAsTuple); };
    auto [ec, n] = std::holds_alternative<TlsStream>(stream_) ? co_await send(std::get<TlsStream>(stream_))
                                                              : co_await send(std::get<tcp::socket>(stream_));
    co_return !ec;
  }

  net::awaitable<void> shutdown_tls() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) {
      co_await tls->async_shutdown(kAsTuple);
    }
  }

  std::string buffered;  // read but not yet taken

 private:
  std::variant<tcp::socket, TlsStream> stream_;
};

PeerConnection::PeerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
PeerConnection::~PeerConnection() = default;

net::awaitable<std::optional<std::string>> PeerConnection::read_until(std::string_view delimiter) {
  std::size_t from = 0;
  while (true) {
    const auto at = impl_->buffered.find(delimiter, from);
    if (at != std::string::npos) {
      std::string out = impl_->buffered.substr(0, at + delimiter.size());
      impl_->buffered.erase(0, at + delimiter.size());
      co_return out;
    }
    // A delimiter may arrive in two pieces, so the next search goes back by its length less one.
    // With 10 bytes buffered and a delimiter of 4, it starts at 7 and looks at the last 3 again.
    from = impl_->buffered.size() >= delimiter.size() ? impl_->buffered.size() - delimiter.size() + 1 : 0;
    if (!co_await impl_->fill()) {
      co_return std::nullopt;
    }
  }
}

// On failure the bytes that did arrive stay in the buffer.
net::awaitable<std::optional<std::string>> PeerConnection::read_exactly(std::size_t n) {
  while (impl_->buffered.size() < n) {
    if (!co_await impl_->fill()) {
      co_return std::nullopt;
    }
  }
  std::string out = impl_->buffered.substr(0, n);
  impl_->buffered.erase(0, n);
  co_return out;
}

net::awaitable<std::optional<HttpRequest>> PeerConnection::read_head() {
  auto head = co_await read_until("\r\n\r\n");
  if (!head) {
    co_return std::nullopt;
  }
  HttpRequest request;
  request.head = std::move(*head);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the target the 6 - 3 - 1 = 2 after the first space. Without a space the whole head becomes the
  // method and the target stays empty.
  const auto space = request.head.find(' ');
  request.method = request.head.substr(0, space);
  if (space != std::string::npos) {
    request.target = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
  }
  co_return request;
}

// A content length is looked at first, then the chunked coding; with neither there is no body and
// the result is true. It needs the head from `read_head`. A size that is not a number makes
// `std::stoul` throw, which ends the session.
net::awaitable<bool> PeerConnection::read_body(HttpRequest& request) {
  if (const auto length = request.header("content-length"); !length.empty()) {
    auto body = co_await read_exactly(std::stoul(length.front()));
    if (!body) {
      co_return false;
    }
    request.body = std::move(*body);
    co_return true;
  }
  const auto coding = request.header("transfer-encoding");
  if (coding.empty() || text::to_ascii_lower(coding.front()) != "chunked") {
    co_return true;
  }
  while (true) {
    auto size_line = co_await read_until("\r\n");
    if (!size_line) {
      co_return false;
    }
    // Parsing stops at the first character that is no hex digit, so the line break or a chunk
    // extension does no harm: "1a\r\n" gives 26.
    const std::size_t size = std::stoul(*size_line, nullptr, 16);
    // The 2 extra bytes are the line break after the data, which is not added to the body. For the
    // last chunk, of size 0, they are the empty line that ends the message.
    auto chunk = co_await read_exactly(size + 2);
    if (!chunk) {
      co_return false;
    }
    if (size == 0) {
      co_return true;
    }
    request.body.append(*chunk, 0, size);
  }
}

net::awaitable<bool> PeerConnection::write(std::string_view bytes) {
  return impl_->write(bytes);
}

net::awaitable<void> PeerConnection::shutdown_tls() {
  return impl_->shutdown_tls();
}

void PeerConnection::close() {
  // A close that fails is of no interest to the script, so the error is dropped.
  boost::system::error_code ignored;
  impl_->socket().close(ignored);
}

tcp::socket& PeerConnection::socket() {
  return impl_->socket();
}

net::any_io_executor PeerConnection::executor() {
  return impl_->socket().get_executor();
}

struct LoopbackServer::State {
  State(net::io_context& io, Session run, Options options)
      : acceptor(io), session(std::move(run)), once(options.once) {
    // Port 0 lets the system choose a free port. One within the service's range, both ends
    // included, is given up for another, for at most 20 attempts; assigning the new acceptor
    // closes the one before.
    for (int attempt = 0; attempt < 20; ++attempt) {
      acceptor = tcp::acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
      port = acceptor.local_endpoint().port();
      if (port < kServiceFirstPort || port > kServiceLastPort) {
        break;
      }
    }
    if (options.tls != nullptr) {
      tls.emplace(server_context(*options.tls));
    }
  }

  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  Session session;
  std::optional<net::ssl::context> tls;
  bool once = false;
  // Atomic because a server with its own threads counts here while the test's thread reads.
  std::atomic<int> accepted{0};
};

namespace {

// Unexpected exceptions in a session are faults of the test's script: they fail the test.
void report(std::exception_ptr failure) {
  if (!failure) {
    return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "loopback peer session: " << e.what();
  }
}

// `state` is held by value: it owns the TLS context and the session function, both of which must
// last as long as this coroutine.
net::awaitable<void> serve(std::shared_ptr<LoopbackServer::State> state, tcp::socket socket) {
  using Impl = PeerConnection::Impl;
  auto impl = state->tls ? std::make_unique<Impl>(std::move(socket), *state->tls)
                         : std::make_unique<Impl>(std::move(socket));
  // A failed handshake ends the connection without failing the test and without calling the
  // session; it has already been counted as accepted.
  if (state->tls && !co_await impl->handshake()) {
    co_return;
  }
  PeerConnection connection(std::move(impl));
  co_await state->session(connection);
}

net::awaitable<void> accept_loop(std::shared_ptr<LoopbackServer::State> state) {
  while (true) {
    auto [ec, socket] = co_await state->acceptor.async_accept(kAsTuple);
    // Closing the acceptor is the way to end this loop; the second test catches a close that came
    // after an accept had already completed.
    if (ec == net::error::operation_aborted || !state->acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      continue;  // a connection that failed before it was accepted, or no descriptor left for now
    }
    ++state->accepted;
    // Sessions run beside the loop, so a slow one does not hold up the next connection.
    net::co_spawn(state->acceptor.get_executor(), serve(state, std::move(socket)), report);
    // The acceptor stays open after the single connection: later clients may still connect at TCP
    // level, but nothing serves them.
    if (state->once) {
      co_return;
    }
  }
}

}  // namespace

// Uses the caller's context: nothing is accepted until the caller runs it.
LoopbackServer::LoopbackServer(net::io_context& io, Session session, Options options)
    : state_(std::make_shared<State>(io, std::move(session), options)) {
  net::co_spawn(io, accept_loop(state_), report);
}

LoopbackServer::LoopbackServer(Session session, Options options)
    : own_io_(std::make_unique<net::io_context>()),
      state_(std::make_shared<State>(*own_io_, std::move(session), options)) {
  net::co_spawn(*own_io_, accept_loop(state_), report);
  // At least one thread runs, even for a count of 0 or less. With several, different sessions may
  // run at the same time, so what they share needs its own protection.
  for (int i = 0; i < std::max(1, options.threads); ++i) {
    threads_.emplace_back([io = own_io_.get()] { io->run(); });
  }
}

LoopbackServer::~LoopbackServer() {
  if (own_io_) {
    // The context never runs again: the acceptor and every session still waiting go with it.
    own_io_->stop();
    // The threads use the context through a plain pointer, so they must have ended before it is
    // destroyed.
    for (std::thread& thread : threads_) {
      thread.join();
    }
    return;
  }
  boost::system::error_code ignored;
  // On the caller's context this only ends the accept loop, once the context runs again. Sessions
  // already started go on, holding the state themselves.
  state_->acceptor.close(ignored);
}

std::uint16_t LoopbackServer::port() const {
  return state_->port;
}

std::string LoopbackServer::origin() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

int LoopbackServer::connections() const {
  return state_->accepted.load();
}

// The session captures `this`, so the peer must stay alive and in place for as long as its
// sessions can run.
HttpPeer::HttpPeer(net::io_context& io, Script script, const Identity* tls)
    : script_(std::move(script)),
      server_(io, [this](PeerConnection& connection) { return serve(connection); }, {.tls = tls}) {}

net::awaitable<void> HttpPeer::serve(PeerConnection& connection) {
  while (true) {
    // No complete head means that the client closed or the connection failed; both count as closed
    // by the peer. A loss in the middle of a body is not counted, and that request is not
    // recorded.
    auto request = co_await connection.read_head();
    if (!request) {
      ++closed_by_peer;
      co_return;
    }
    if (!co_await connection.read_body(*request)) {
      co_return;
    }
    requests.push_back(std::move(*request));
    // The request is recorded before the script runs, so the test sees it even if no reply is
    // sent. A false result ends the session, and destroying the connection closes the socket.
    if (!co_await script_(connection, requests.back())) {
      co_return;
    }
  }
}

// Sends the same text for each request; with `keep` false the connection ends after the first. The
// text lives in the function object, which must outlast the coroutine it starts.
HttpPeer::Script reply(std::string text, bool keep) {
  return
      [text = std::move(text), keep](PeerConnection& connection, const HttpRequest&) -> net::awaitable<bool> {
        co_await connection.write(text);
        co_return keep;
      };
}

// The connection goes on as long as writes succeed. The string made for the reply lives until the
// awaited write is done.
HttpPeer::Script answer(std::function<std::string(const HttpRequest&)> make) {
  return [make = std::move(make)](PeerConnection& connection,
                                  const HttpRequest& request) -> net::awaitable<bool> {
    co_return co_await connection.write(make(request));
  };
}

// Returning true without writing keeps the connection open and reading, so the client waits until
// it gives up or closes.
HttpPeer::Script silent() {
  return [](PeerConnection&, const HttpRequest&) -> net::awaitable<bool> { co_return true; };
}

}  // namespace test_support
