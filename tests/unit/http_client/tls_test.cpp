// The client's TLS layer against an in-process TLS peer with a throw-away certificate.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "http_client/client.hpp"
#include "http_client/trust.hpp"
#include "http_client/util.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;

using test_support::Identity;
using test_support::LoopbackServer;
using test_support::PeerConnection;

constexpr std::size_t kChunk = 200 * 1024;
constexpr int kChunks = 6;

// kChunks chunks of kChunk bytes, each after a pause but the first.
class SlowChunks final : public BodyStream {
 public:
  net::awaitable<BodyItem> next() override {
    if (sent_ == kChunks) {
      co_return std::nullopt;
    }
    if (sent_++ > 0) {
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(150));
      co_await pause.async_wait(net::use_awaitable);
    }
    co_return BodyItem(Bytes(std::string(kChunk, 'u')));
  }
  std::optional<std::uint64_t> exact_size() const override { return std::uint64_t{kChunk} * kChunks; }

 private:
  int sent_ = 0;
};

// A peer that reads the head and the first chunk of a body over TLS, then closes its socket: the client's
// next write reaches a closed connection (the peer answers with a reset) and the one after fails with
// EPIPE. The request reports an error; the program is not killed by SIGPIPE, whose default action the test
// process keeps.
TEST(ClientTls, PeerGoneDuringTheBodyIsAnErrorNotASignal) {
  ASSERT_NE(std::signal(SIGPIPE, SIG_DFL), SIG_ERR);
  const Identity identity = test_support::self_signed();
  test_support::Loop loop;
  auto& io = loop.io;
  bool peer_closed = false;
  const LoopbackServer peer(
      io,
      [&](PeerConnection& connection) -> net::awaitable<void> {
        if (!co_await connection.read_until("\r\n\r\n") || !co_await connection.read_exactly(kChunk)) {
          co_return;
        }
        connection.close();
        peer_closed = true;
      },
      {.tls = &identity, .once = true});

  const Client client =
      ClientBuilder().use_system_proxies(false).danger_accept_invalid_certs(true).build().value();
  auto builder = client.post(peer.url("/upload"));
  builder.body(Body::from_stream(std::make_unique<SlowChunks>()));
  std::optional<boost::system::result<Response, Error>> result;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { result.emplace(co_await builder.send()); },
      test_support::no_exception);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(peer_closed);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().to_string().rfind("error sending request for url (https://127.0.0.1:", 0), 0u)
      << result->error().to_string();
}

// A body delimited by the end of the connection, sent in one burst of many records followed by the peer's
// close_notify (and, in the second case, an abrupt close without it): the client reads several records per
// call, so the end of the stream arrives in the same call as the last bytes. Every byte must still come
// out, in order, before the end.
TEST(ClientTls, RecordsFollowedByTheEndInOneBurstAllArrive) {
  const Identity identity = test_support::self_signed();
  std::string body(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  // A client with no-delay off (the TLS layer switches it off after its handshake) reads the same.
  for (const auto& [notify, delay_off] :
       {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
    const bool close_notify = notify;
    const bool nodelay = !delay_off;
    SCOPED_TRACE(std::string(close_notify ? "close_notify" : "bare close") +
                 (nodelay ? "" : ", no-delay off"));
    test_support::Loop loop;
    auto& io = loop.io;
    const LoopbackServer peer(
        io,
        [&](PeerConnection& connection) -> net::awaitable<void> {
          if (!co_await connection.read_until("\r\n\r\n")) {
            co_return;
          }
          co_await connection.write("HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + body);
          if (close_notify) {
            co_await connection.shutdown_tls();
          }
          connection.close();
        },
        {.tls = &identity, .once = true});

    const Client client = ClientBuilder()
                              .use_system_proxies(false)
                              .danger_accept_invalid_certs(true)
                              .tcp_nodelay(nodelay)
                              .build()
                              .value();
    std::string received;
    std::optional<std::string> failure;
    bool ended = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          auto response = co_await client.get(peer.url("/burst")).send();
          if (!response) {
            failure = response.error().to_string();
            co_return;
          }
          // Let the whole burst land before reading, so that the reads meet it in one piece.
          net::steady_timer settle(co_await net::this_coro::executor, std::chrono::milliseconds(100));
          co_await settle.async_wait(net::as_tuple(net::use_awaitable));
          BytesStream stream = std::move(*response).bytes_stream();
          while (auto item = co_await stream.next()) {
            if (!*item) {
              failure = item->error().to_string();
              co_return;
            }
            received.append((*item)->view());
          }
          ended = true;
        },
        test_support::no_exception);
    io.run_for(std::chrono::seconds(30));
    EXPECT_FALSE(failure) << *failure;
    EXPECT_TRUE(ended);
    EXPECT_EQ(received.size(), body.size());
    EXPECT_TRUE(received == body) << "the body arrived altered";
  }
}

// Writes `text` to `path` through a new file renamed over the old one, as package tools replace a bundle.
void replace_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
}

// The outcome of one GET with a client of the default configuration to a TLS peer with `identity`: "200",
// or the error's chain.
std::string get_with_system_trust(const Identity& identity) {
  test_support::Loop loop;
  auto& io = loop.io;
  const LoopbackServer peer(
      io,
      [](PeerConnection& connection) -> net::awaitable<void> {
        if (co_await connection.read_until("\r\n\r\n")) {
          co_await connection.write("HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n\r\n");
        }
      },
      {.tls = &identity, .once = true});
  const Client client = ClientBuilder().use_system_proxies(false).build().value();
  std::string outcome = "unfinished";
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto response = co_await client.get(peer.url("/")).send();
        outcome = response ? std::to_string(response->status())
                           : response.error().to_string() + ": " + chain_text(response.error().source());
      },
      test_support::no_exception);
  io.run_for(std::chrono::seconds(20));
  return outcome;
}

// Clients of the default configuration share one store of system anchors (SSL_CERT_FILE honoured): making a
// client reads no certificate, the store is loaded once, kept while the bundle stays as it is, and loaded
// again after the bundle was replaced, once the next look for changes has seen it.
TEST(ClientTls, SystemAnchorsLoadedOnceAndAgainWhenTheBundleChanges) {
  const Identity first = test_support::self_signed();
  const Identity second = test_support::self_signed();
  const test_support::TempDir trust_dir("trust-test");
  const std::string bundle = (trust_dir / "bundle.pem").string();
  replace_file(bundle, first.certificate);
  const test_support::ScopedEnv cert_file("SSL_CERT_FILE", bundle.c_str());
  const test_support::ScopedEnv cert_dir("SSL_CERT_DIR", trust_dir.string().c_str());
  // A store loaded earlier in this process is replaced by the next look for changes.
  std::this_thread::sleep_for(kTrustRecheck + std::chrono::milliseconds(200));
  get_with_system_trust(first);

  // The next look loads the bundle; from then on the peer with the first identity is trusted.
  std::string outcome;
  for (int i = 0; i < 50 && outcome != "200"; ++i) {
    outcome = get_with_system_trust(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(outcome, "200");
  const unsigned loads = system_trust_loads();

  // Clients made meanwhile and requests after a look that found nothing changed load nothing.
  for (int i = 0; i < 100; ++i) {
    Client::create();
  }
  std::this_thread::sleep_for(kTrustRecheck + std::chrono::milliseconds(200));
  EXPECT_EQ(get_with_system_trust(first), "200");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(system_trust_loads(), loads);

  // A replaced bundle is seen at the next look: the first identity is refused, the second trusted.
  replace_file(bundle, second.certificate);
  std::this_thread::sleep_for(kTrustRecheck + std::chrono::milliseconds(200));
  for (int i = 0; i < 50 && outcome == "200"; ++i) {
    outcome = get_with_system_trust(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(outcome.find("certificate verify failed"), std::string::npos) << outcome;
  EXPECT_EQ(get_with_system_trust(second), "200");
  EXPECT_EQ(system_trust_loads(), loads + 1);
}

}  // namespace
}  // namespace http_client
