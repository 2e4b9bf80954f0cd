// The client's TLS layer against an in-process TLS peer with a throw-away certificate.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "http_client/client.hpp"
#include "http_client/trust.hpp"
#include "http_client/util.hpp"
#include "lib/sys/blocking.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A self-signed certificate and its key for 127.0.0.1, in PEM.
struct Identity {
  std::string certificate;
  std::string key;
};

std::string pem_of(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Identity make_identity() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // The address as a subject alternative name, so that a client that checks host names accepts it.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Identity out;
  out.certificate = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key = pem_of(
      [&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// The TLS server side of the in-process peers.
net::ssl::context server_context(const Identity& identity) {
  net::ssl::context server(net::ssl::context::tls_server);
  server.use_certificate_chain(net::buffer(identity.certificate));
  server.use_private_key(net::buffer(identity.key), net::ssl::context::pem);
  return server;
}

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
  const Identity identity = make_identity();
  net::io_context io;
  sys::BlockingPool blocking;  // joined before `io` goes
  net::ssl::context server = server_context(identity);
  tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  bool peer_closed = false;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::ssl::stream<tcp::socket> tls(co_await acceptor.async_accept(net::use_awaitable), server);
        co_await tls.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
        net::streambuf buffer;
        const std::size_t head = co_await net::async_read_until(tls, buffer, "\r\n\r\n", net::use_awaitable);
        if (buffer.size() < head + kChunk) {
          co_await net::async_read(tls, buffer, net::transfer_exactly(head + kChunk - buffer.size()),
                                   net::use_awaitable);
        }
        tls.next_layer().close();
        peer_closed = true;
      },
      net::detached);

  const Client client =
      ClientBuilder().use_system_proxies(false).danger_accept_invalid_certs(true).build().value();
  auto builder =
      client.post("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/upload");
  builder.body(Body::from_stream(std::make_unique<SlowChunks>()));
  std::optional<boost::system::result<Response, Error>> result;
  net::co_spawn(
      io, [&]() -> net::awaitable<void> { result.emplace(co_await builder.send()); }, net::detached);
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
  const Identity identity = make_identity();
  std::string body(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  for (const bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "bare close");
    net::io_context io;
    sys::BlockingPool blocking;  // joined before `io` goes
    net::ssl::context server = server_context(identity);
    tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          net::ssl::stream<tcp::socket> tls(co_await acceptor.async_accept(net::use_awaitable), server);
          co_await tls.async_handshake(net::ssl::stream_base::server, net::use_awaitable);
          net::streambuf request;
          co_await net::async_read_until(tls, request, "\r\n\r\n", net::use_awaitable);
          const std::string reply = "HTTP/1.1 200 OK\r\nconnection: close\r\n\r\n" + body;
          co_await net::async_write(tls, net::buffer(reply), net::use_awaitable);
          if (close_notify) {
            co_await tls.async_shutdown(net::as_tuple(net::use_awaitable));
          }
          tls.next_layer().close();
        },
        net::detached);

    const Client client =
        ClientBuilder().use_system_proxies(false).danger_accept_invalid_certs(true).build().value();
    std::string received;
    std::optional<std::string> failure;
    bool ended = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          auto response =
              co_await client
                  .get("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/burst")
                  .send();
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
        net::detached);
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
  net::io_context io;
  sys::BlockingPool blocking;  // joined before `io` goes
  net::ssl::context server = server_context(identity);
  tcp::acceptor acceptor(io, {net::ip::address_v4::loopback(), 0});
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        net::ssl::stream<tcp::socket> tls(co_await acceptor.async_accept(net::use_awaitable), server);
        auto [ec] =
            co_await tls.async_handshake(net::ssl::stream_base::server, net::as_tuple(net::use_awaitable));
        if (ec) {
          co_return;
        }
        net::streambuf request;
        co_await net::async_read_until(tls, request, "\r\n\r\n", net::use_awaitable);
        co_await net::async_write(tls,
                                  net::buffer(std::string_view(
                                      "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n\r\n")),
                                  net::use_awaitable);
      },
      net::detached);
  const Client client = ClientBuilder().use_system_proxies(false).build().value();
  std::string outcome = "unfinished";
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto response =
            co_await client.get("https://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/")
                .send();
        outcome = response ? std::to_string(response->status())
                           : response.error().to_string() + ": " + chain_text(response.error().source());
      },
      net::detached);
  io.run_for(std::chrono::seconds(20));
  return outcome;
}

// Clients of the default configuration share one store of system anchors (SSL_CERT_FILE honoured): making a
// client reads no certificate, the store is loaded once, kept while the bundle stays as it is, and loaded
// again after the bundle was replaced, once the next look for changes has seen it.
TEST(ClientTls, SystemAnchorsLoadedOnceAndAgainWhenTheBundleChanges) {
  const Identity first = make_identity();
  const Identity second = make_identity();
  char dir_template[] = "/tmp/trust-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string bundle = std::string(dir_template) + "/bundle.pem";
  replace_file(bundle, first.certificate);
  ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
  ASSERT_EQ(::setenv("SSL_CERT_DIR", dir_template, 1), 0);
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

  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  std::remove(bundle.c_str());
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace http_client
