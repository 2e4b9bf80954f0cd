// The client against small scripted HTTP peers on loopback, in-process: request bytes on the wire,
// response bodies, the pool, time limits, cancellation, proxies, and the error texts.
#include "http_client/client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_client/stream.hpp"
#include "http_client/util.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/http_client/fetch.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

using clienttest::Chunks;
using clienttest::fetch;
using clienttest::Fetched;
using clienttest::plain_client;
using clienttest::run;
using clienttest::settle;
using test_support::HttpPeer;
using test_support::HttpRequest;
using test_support::PeerConnection;
using test_support::reply;
using test_support::silent;

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

TEST(ClientRequest, OriginFormWithDefaultHeadersAndUrlCredentials) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  const std::string port = std::to_string(origin.port());
  const Client client = plain_client();
  const Fetched f = run(io, fetch(client.get("http://us%20er:p%40ss@127.0.0.1:" + port + "/a/b?q=1#frag")));
  ASSERT_FALSE(f.error) << f.error->to_string();
  ASSERT_EQ(origin.requests.size(), 1u);
  EXPECT_EQ(origin.requests[0].head, "GET /a/b?q=1 HTTP/1.1\r\nhost: 127.0.0.1:" + port +
                                         "\r\nauthorization: Basic " + base64_encode("us er:p@ss") +
                                         "\r\naccept: */*\r\n\r\n");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body(), "ok");
  // The response's URL no longer carries the credentials.
  EXPECT_EQ(f.url, "http://127.0.0.1:" + port + "/a/b?q=1#frag");
}

TEST(ClientRequest, HeaderForms) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  const Client client = plain_client();
  auto builder = client.get("http://name@localhost:" + std::to_string(origin.port()) + "/");
  builder.header("Accept", "text/plain")
      .header("X-Two", "1")
      .header("x-two", std::uint64_t{18446744073709551615u});
  const Fetched f = run(io, fetch(std::move(builder)));
  ASSERT_FALSE(f.error) << f.error->to_string();
  const std::string& head = origin.requests.at(0).head;
  // A user name without password still gets its colon; the caller's accept wins; both values go out.
  EXPECT_NE(head.find("\r\nauthorization: Basic bmFtZTo=\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\naccept: text/plain\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("*/*"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nx-two: 1\r\nx-two: 18446744073709551615\r\n"), std::string::npos) << head;
}

TEST(ClientRequest, BuilderErrorsSurfaceWhenSent) {
  test_support::Loop loop;
  auto& io = loop.io;
  const Client client = plain_client();
  struct Case {
    std::function<RequestBuilder()> make;
    const char* text;
    const char* source;
  };
  const Case cases[] = {
      {[&] { return client.get("not a url"); }, "builder error", nullptr},
      {[&] { return client.get("http://[oops/"); }, "builder error", nullptr},
      {[&] { return client.get("ftp://files.vestrel.com/a"); },
       "builder error for url (ftp://files.vestrel.com/a)", "URL scheme is not allowed"},
      {[&] { return client.get("mailto:someone@vestrel.com"); },
       "builder error for url (mailto:someone@vestrel.com)", "URL scheme is not allowed"},
      {[&] { return std::move(client.get("http://a.test/").header("bad name", "x")); }, "builder error",
       nullptr},
      {[&] { return std::move(client.get("http://a.test/").header("x", "a\r\nb")); }, "builder error",
       nullptr},
      // The first error stays: the invalid header does not replace the URL error.
      {[&] { return std::move(client.get("mailto:x@a.test").header("bad name", "x")); },
       "builder error for url (mailto:x@a.test)", "URL scheme is not allowed"},
      // The scheme itself is checked when sending, after the header was refused.
      {[&] { return std::move(client.get("ftp://a.test/").header("bad name", "x")); }, "builder error",
       nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    const Fetched f = run(io, fetch(c.make()));
    ASSERT_TRUE(f.error) << c.text;
    EXPECT_EQ(f.error->to_string(), c.text);
    EXPECT_EQ(f.error->kind(), Kind::Builder);
    if (c.source != nullptr) {
      EXPECT_EQ(f.error->source()->display(), c.source);
    }
  }
}

TEST(ClientRequest, HttpsOnlyRefusesPlainHttp) {
  test_support::Loop loop;
  auto& io = loop.io;
  const Client client = plain_client(std::move(ClientBuilder().https_only(true)));
  const Fetched f = run(io, fetch(client.get("http://a.test/")));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->to_string(), "builder error for url (http://a.test/)");
}

TEST(ClientRequest, RefusedConnection) {
  test_support::Loop loop;
  auto& io = loop.io;
  std::uint16_t port = 0;
  {
    tcp::acceptor closed(io, {net::ip::address_v4::loopback(), 0});
    port = closed.local_endpoint().port();
  }
  const Client client = plain_client();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  const Fetched f = run(io, fetch(client.get(url)));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->to_string(), "error sending request for url (" + url + ")");
  EXPECT_EQ(f.error->kind(), Kind::Request);
  EXPECT_EQ(chain_text(f.error->source()), "error trying to connect: Connection refused (os error 111)");
}

TEST(ClientBuild, TlsVersionBounds) {
  const auto min13 = ClientBuilder().min_tls_version(TlsVersion::Tls1_3).build();
  ASSERT_FALSE(min13);
  EXPECT_EQ(min13.error().to_string(), "builder error");
  EXPECT_EQ(min13.error().source()->display(), "invalid minimum TLS version for backend");
  const auto max13 = ClientBuilder().max_tls_version(TlsVersion::Tls1_3).build();
  ASSERT_FALSE(max13);
  EXPECT_EQ(max13.error().source()->display(), "invalid maximum TLS version for backend");
  EXPECT_TRUE(
      ClientBuilder().min_tls_version(TlsVersion::Tls1_2).max_tls_version(TlsVersion::Tls1_2).build());
  const auto bad_root = ClientBuilder().add_root_certificate("not a certificate").build();
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().kind(), Kind::Builder);
  const auto deferred = ClientBuilder().defer_error(request(timed_out())).build();
  ASSERT_FALSE(deferred);
  EXPECT_EQ(deferred.error().to_string(), "error sending request");
}

TEST(ClientResponse, Bodies) {
  struct Case {
    std::string response;
    std::optional<std::uint64_t> length;
    std::string body;
    const char* body_error;  // chain of the error item, or null
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello world", 11, "hello world", nullptr},
      {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 0, "", nullptr},
      {"HTTP/1.1 204 No Content\r\n\r\n", 0, "", nullptr},
      // A trailer never shows in the data.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-sum\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n"
       "x-sum: 42\r\n\r\n",
       std::nullopt, "hello world", nullptr},
      {"HTTP/1.1 200 OK\r\nconnection: close\r\n\r\nuntil the end", std::nullopt, "until the end", nullptr},
      // A body that ends before its announced length is an error item, never a short success.
      {"HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabcd", 10, "abcd",
       "error decoding response body: end of file before message length reached"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n", std::nullopt, "hello",
       "error decoding response body: end of file before message length reached"},
  };
  for (const auto& c : cases) {
    test_support::Loop loop;
    auto& io = loop.io;
    HttpPeer origin(io, reply(c.response, false));
    const Client client = plain_client();
    const Fetched f = run(io, fetch(client.get(origin.url())));
    ASSERT_FALSE(f.error) << f.error->to_string();
    EXPECT_EQ(f.length, c.length) << c.response;
    EXPECT_EQ(f.body(), c.body) << c.response;
    for (const auto& piece : f.pieces) {
      EXPECT_FALSE(piece.empty());
    }
    if (c.body_error == nullptr) {
      EXPECT_FALSE(f.body_error) << f.body_error->to_string();
    } else {
      ASSERT_TRUE(f.body_error) << c.response;
      EXPECT_EQ(f.body_error->kind(), Kind::Decode);
      EXPECT_EQ(f.body_error->to_string() + ": " + chain_text(f.body_error->source()), c.body_error);
    }
  }
}

// Response heads the client refuses, whole or sent in two parts (the second after a pause, so that the
// client reads them apart): a header line folded over two lines is refused as an invalid response, never
// joined into one value.
TEST(ClientResponse, RefusedHeads) {
  struct Case {
    std::string first;
    std::string second;  // sent after a pause, when not empty
    const char* chain;   // null: the response is accepted
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nx-a: one\r\n two\r\ncontent-length: 2\r\n\r\nok", "",
       "invalid HTTP response: header field folded over several lines"},
      {"HTTP/1.1 200 OK\r\nx-a: one\r\n\ttwo\r\ncontent-length: 2\r\n\r\nok", "",
       "invalid HTTP response: header field folded over several lines"},
      // The fold arrives apart from the line it continues.
      {"HTTP/1.1 200 OK\r\nx-a: one\r\n", " two\r\ncontent-length: 2\r\n\r\nok",
       "invalid HTTP response: header field folded over several lines"},
      {"HTTP/1.1 200 OK\r\nx-a: one\r", "\n two\r\ncontent-length: 2\r\n\r\nok",
       "invalid HTTP response: header field folded over several lines"},
      // Spaces inside a value and a body that starts with a space are no fold.
      {"HTTP/1.1 200 OK\r\nx-a: one two\r\ncontent-length: 3\r\n\r\n", " ok", nullptr},
      {"HTTP/1.1 200 OK\r\nx-a: one\r\ncontent-length: 3\r\n\r\n ok", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + "|" + c.second);
    test_support::Loop loop;
    auto& io = loop.io;
    HttpPeer origin(io, [&c](PeerConnection& connection, const HttpRequest&) -> net::awaitable<bool> {
      co_await connection.write(c.first);
      if (!c.second.empty()) {
        net::steady_timer pause(connection.executor(), 100ms);
        co_await pause.async_wait(kAsTuple);
        co_await connection.write(c.second);
      }
      co_return false;
    });
    const Client client = plain_client();
    const Fetched f = run(io, fetch(client.get(origin.url())));
    if (c.chain == nullptr) {
      ASSERT_FALSE(f.error) << f.error->to_string() << ": " << chain_text(f.error->source());
      EXPECT_EQ(f.status, 200);
      EXPECT_EQ(f.body().size(), 3u);
      continue;
    }
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind(), Kind::Request);
    EXPECT_EQ(f.error->to_string(), "error sending request for url (" + origin.url() + ")");
    EXPECT_EQ(chain_text(f.error->source()), c.chain);
  }
}

TEST(ClientResponse, LargeBodyInBoundedPieces) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  }
  for (const bool chunked : {false, true}) {
    test_support::Loop loop;
    auto& io = loop.io;
    std::string text;
    if (chunked) {
      text = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 100000) {
        const std::string part = body.substr(at, 100000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        text += size + part + "\r\n";
      }
      text += "0\r\n\r\n";
    } else {
      text = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    HttpPeer origin(io, reply(text));
    const Client client = plain_client();
    const Fetched f = run(io, fetch(client.get(origin.url())));
    ASSERT_FALSE(f.error);
    EXPECT_FALSE(f.body_error);
    EXPECT_TRUE(f.body() == body) << "chunked=" << chunked;
    for (const auto& piece : f.pieces) {
      EXPECT_LE(piece.size(), kBodyPieceSize);
    }
    // A reader that lets go of each piece gets the same few buffers again: memory stays bounded.
    EXPECT_GE(f.pieces.size(), 12u);
    EXPECT_LE(f.buffers.size(), 4u);
  }
}

// Writes `parts` with a pause before each one after the first, and keeps the connection.
HttpPeer::Script paced(std::vector<std::string> parts, std::chrono::milliseconds pause) {
  return [parts, pause](PeerConnection& connection, const HttpRequest&) -> net::awaitable<bool> {
    net::steady_timer timer(connection.executor());
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) {
        timer.expires_after(pause);
        co_await timer.async_wait(kAsTuple);
      }
      co_await connection.write(parts[i]);
    }
    co_return true;
  };
}

// A body of known length whose peer sends part of it and then pauses: the part arrives as a piece while the
// peer still holds the rest back, whatever the reader waits for to fill its pieces.
// A file sink that counts what it is told and says stop after `stop_after` writes.
class CountingSink final : public FileSink {
 public:
  CountingSink(int fd, std::optional<std::size_t> stop_after)
      : file_(std::make_shared<sys::FileDescriptor>(fd)), stop_after_(stop_after) {}
  std::shared_ptr<const sys::FileDescriptor> file() const override { return file_; }
  std::function<void(int)> after_write(std::uint64_t) override {
    return [this](int) { after_writes.fetch_add(1); };
  }
  net::awaitable<bool> written(std::uint64_t size) override {
    sizes.push_back(size);
    co_return !stop_after_ || sizes.size() < *stop_after_;
  }
  std::vector<std::uint64_t> sizes;
  std::atomic<std::size_t> after_writes{0};

 private:
  std::shared_ptr<sys::FileDescriptor> file_;
  std::optional<std::size_t> stop_after_;
};

// A body written into a file sink: whole and told piece by piece, moved inside the kernel on a bare
// connection (chunked: through memory); a sink that says stop ends it after that piece; a write that fails
// ends it with the system's error.
TEST(ClientResponse, BodyWritesItselfIntoAFileSink) {
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) {
    body[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 26);
  }
  struct Case {
    const char* name;
    bool chunked;
    std::optional<std::size_t> stop_after;
    bool read_only;
  };
  for (const Case& c : {Case{"sized", false, std::nullopt, false}, Case{"chunked", true, std::nullopt, false},
                        Case{"stopped", false, 1, false}, Case{"unwritable", false, std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    test_support::Loop loop;
    auto& io = loop.io;
    std::string text;
    if (c.chunked) {
      text = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", body.size());
      text += size + body + "\r\n0\r\n\r\n";
    } else {
      text = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    HttpPeer origin(io, reply(text));
    const Client client = plain_client();
    const test_support::TempDir dir;
    const std::string path = (dir.path() / "body").string();
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    CountingSink sink(::open(path.c_str(), c.read_only ? O_RDONLY : O_WRONLY), c.stop_after);
    const std::uint64_t spliced_before = spliced_bytes();
    BodyWritten wrote;
    auto write = [&]() -> net::awaitable<bool> {
      auto response = co_await client.get(origin.url()).send();
      if (!response) {
        co_return false;
      }
      BytesStream stream = std::move(*response).bytes_stream();
      wrote = co_await stream.write_to(sink);
      co_return true;
    };
    ASSERT_TRUE(run(io, write()));
    std::ifstream in(path, std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint64_t told = 0;
    for (const std::uint64_t size : sink.sizes) {
      told += size;
    }
    EXPECT_EQ(told, written.size());
    EXPECT_EQ(sink.after_writes.load(), sink.sizes.size());
    EXPECT_FALSE(wrote.broken);
    if (c.read_only) {
      EXPECT_EQ(wrote.write_error, boost::system::error_code(EBADF, boost::system::system_category()));
      EXPECT_TRUE(sink.sizes.empty());
      continue;
    }
    EXPECT_FALSE(wrote.write_error);
    EXPECT_EQ(wrote.stopped, c.stop_after.has_value());
    if (c.stop_after) {
      ASSERT_EQ(sink.sizes.size(), *c.stop_after);
      EXPECT_TRUE(written == body.substr(0, written.size()));
      EXPECT_LT(written.size(), body.size());
      continue;
    }
    EXPECT_TRUE(written == body) << "the file differs from the body";
    EXPECT_GE(sink.sizes.size(), 12u);
    // The bytes that came with the head go through memory, every later piece through the kernel.
    if (c.chunked) {
      EXPECT_EQ(spliced_bytes(), spliced_before);
    } else {
      EXPECT_GT(spliced_bytes() - spliced_before, body.size() / 2);
    }
  }
}

TEST(ClientResponse, BytesThatArrivedAreNotHeldBackByAPause) {
  test_support::Loop loop;
  auto& io = loop.io;
  const std::string first(30000, 'a');
  const std::string rest(70000, 'b');
  HttpPeer origin(io, paced({"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + first, rest}, 800ms));
  const Client client = plain_client();
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> first_piece_after;
  std::string body;
  auto read = [&]() -> net::awaitable<bool> {
    auto response = co_await client.get(origin.url()).send();
    if (!response) {
      co_return false;
    }
    BytesStream stream = std::move(*response).bytes_stream();
    while (auto item = co_await stream.next()) {
      if (!*item) {
        co_return false;
      }
      if (!first_piece_after) {
        first_piece_after = std::chrono::steady_clock::now() - started;
      }
      body += (*item)->view();
    }
    co_return true;
  };
  ASSERT_TRUE(run(io, read()));
  EXPECT_TRUE(body == first + rest);
  ASSERT_TRUE(first_piece_after);
  EXPECT_LT(*first_piece_after, 500ms);
}

// A connection whose body was read while the reader waited for whole pieces goes back to the pool ready to
// read the next response, however short. (The rest of the body follows the first bytes soon, within the
// reader's wait for a whole piece.)
TEST(ClientPool, ReusedAfterABodyReadInGatheredPieces) {
  test_support::Loop loop;
  auto& io = loop.io;
  int served = 0;
  const std::string body(100000, 'x');
  const HttpPeer::Script first = paced(
      {"HTTP/1.1 200 OK\r\ncontent-length: 100000\r\n\r\n" + body.substr(0, 1000), body.substr(1000)}, 1ms);
  // Answered after a pause, so that the client already waits for the answer's head.
  const HttpPeer::Script second = paced({std::string(), std::string(kOk)}, 30ms);
  HttpPeer origin(io, [&](PeerConnection& connection, const HttpRequest& request) {
    return (served++ == 0 ? first : second)(connection, request);
  });
  const Client client = plain_client();
  EXPECT_TRUE(run(io, fetch(client.get(origin.url("/1")))).body() == body);
  EXPECT_EQ(client.ref().engine.idle_count(), 1u);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, fetch(client.get(origin.url("/2")))).body(), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(origin.connections(), 1);
}

TEST(ClientPool, ReusesThenClosesIdleConnections) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  const Client client =
      plain_client(std::move(ClientBuilder().pool_idle_timeout(std::chrono::milliseconds(300))));
  EXPECT_EQ(run(io, fetch(client.get(origin.url("/1")))).body(), "ok");
  EXPECT_EQ(client.ref().engine.idle_count(), 1u);
  EXPECT_EQ(run(io, fetch(client.get(origin.url("/2")))).body(), "ok");
  EXPECT_EQ(origin.connections(), 1);
  settle(io, 600ms);
  EXPECT_EQ(client.ref().engine.idle_count(), 0u);
  EXPECT_EQ(origin.closed_by_peer, 1);
}

TEST(ClientPool, DroppingTheClientClosesItsConnections) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  {
    const Client first = plain_client();
    const Client second = plain_client();
    EXPECT_EQ(run(io, fetch(first.get(origin.url()))).body(), "ok");
    EXPECT_EQ(run(io, fetch(second.get(origin.url()))).body(), "ok");
    // A second client shares no connection with the first.
    EXPECT_EQ(origin.connections(), 2);
    settle(io, 50ms);
    EXPECT_EQ(origin.closed_by_peer, 0);
  }
  settle(io, 200ms);
  EXPECT_EQ(origin.closed_by_peer, 2);
}

TEST(ClientPool, UnreadBodyIsNotPooled) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello"));
  const Client client = plain_client();
  auto response = run(io, client.get(origin.url()).send());
  ASSERT_TRUE(response);
  response = Response();
  settle(io, 100ms);
  EXPECT_EQ(client.ref().engine.idle_count(), 0u);
  EXPECT_EQ(origin.closed_by_peer, 1);
}

TEST(ClientTimeouts, TotalLimitBeforeTheResponse) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, silent());
  const Client client = plain_client(std::move(ClientBuilder().timeout(150ms)));
  const auto started = std::chrono::steady_clock::now();
  const Fetched f = run(io, fetch(client.get(origin.url("/slow"))));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->to_string(), "error sending request for url (" + origin.url("/slow") + ")");
  EXPECT_EQ(f.error->source()->display(), "operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  settle(io, 100ms);
  EXPECT_EQ(origin.closed_by_peer, 1);
}

TEST(ClientTimeouts, ReadLimitWhileReadingTheBody) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, [](PeerConnection& connection, const HttpRequest&) -> net::awaitable<bool> {
    co_await connection.write(std::string("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nab"));
    co_return true;
  });
  const Client client = plain_client(std::move(ClientBuilder().read_timeout(200ms)));
  const Fetched f = run(io, fetch(client.get(origin.url())));
  ASSERT_FALSE(f.error);
  EXPECT_EQ(f.body(), "ab");
  ASSERT_TRUE(f.body_error);
  EXPECT_EQ(f.body_error->to_string(), "error decoding response body");
  EXPECT_EQ(chain_text(f.body_error->source()), "request or response body error: operation timed out");
}

TEST(ClientTimeouts, ConnectLimit) {
  test_support::Loop loop;
  auto& io = loop.io;
  // A listener whose accept queue is full drops further connection attempts, so a connect waits.
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind({net::ip::address_v4::loopback(), 0});
  full.listen(0);
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(io);
    queued.back().open(tcp::v4());
    queued.back().non_blocking(true);
    // A plain non-blocking connect: the attempt stays queued without waiting here.
    const tcp::endpoint to = full.local_endpoint();
    (void)::connect(queued.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/";
  const Client client = plain_client(std::move(ClientBuilder().connect_timeout(300ms)));
  const auto started = std::chrono::steady_clock::now();
  const Fetched f = run(io, fetch(client.get(url)));
  ASSERT_TRUE(f.error);
  EXPECT_EQ(f.error->to_string(), "error sending request for url (" + url + ")");
  EXPECT_EQ(chain_text(f.error->source()), "error trying to connect: operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(ClientCancellation, CancellingSendReleasesTheConnection) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, silent());
  const Client client = plain_client();
  net::cancellation_signal signal;
  bool finished = false;
  net::co_spawn(
      io, client.get(origin.url()).send(),
      net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) { finished = true; }));
  settle(io, 100ms);
  ASSERT_EQ(origin.requests.size(), 1u);
  EXPECT_FALSE(finished);
  signal.emit(net::cancellation_type::terminal);
  settle(io, 200ms);
  EXPECT_TRUE(finished);
  EXPECT_EQ(origin.closed_by_peer, 1);
}

TEST(ClientCancellation, CancellingTheBodyStreamReleasesTheConnection) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, [](PeerConnection& connection, const HttpRequest&) -> net::awaitable<bool> {
    co_await connection.write(std::string("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n"));
    co_return true;
  });
  const Client client = plain_client();
  auto response = run(io, client.get(origin.url()).send());
  ASSERT_TRUE(response);
  auto stream = std::make_shared<BytesStream>(std::move(*response).bytes_stream());
  net::cancellation_signal signal;
  bool finished = false;
  net::co_spawn(io, stream->next(), net::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, auto) {
                  finished = true;
                }));
  settle(io, 100ms);
  EXPECT_FALSE(finished);
  signal.emit(net::cancellation_type::terminal);
  settle(io, 100ms);
  EXPECT_TRUE(finished);
  stream.reset();
  settle(io, 100ms);
  EXPECT_EQ(origin.closed_by_peer, 1);
}

TEST(ClientUpload, StreamedBodies) {
  struct Case {
    std::optional<std::uint64_t> declared;  // a "Content-Length" header set by the caller
    std::optional<std::uint64_t> exact;     // the stream's own size
    bool fail;
    const char* framing;  // header expected in the head, or the error chain
    bool ok;
  };
  const Case cases[] = {
      {12, std::nullopt, false, "\r\ncontent-length: 12\r\n", true},
      {std::nullopt, 12, false, "\r\ncontent-length: 12\r\n", true},
      {std::nullopt, std::nullopt, false, "\r\ntransfer-encoding: chunked\r\n", true},
      {std::nullopt, std::nullopt, true, "request or response body error: disk on fire", false},
      {20, std::nullopt, false, "request body ended before its declared length", false},
      {5, std::nullopt, false, "request body is longer than its declared length", false},
  };
  for (const auto& c : cases) {
    test_support::Loop loop;
    auto& io = loop.io;
    HttpPeer origin(io, reply(std::string(kOk)));
    const Client client = plain_client();
    auto builder = client.post(origin.url("/upload"));
    if (c.declared) {
      builder.header("Content-Length", *c.declared);
    }
    builder.body(Body::from_stream(
        std::make_unique<Chunks>(std::vector<std::string>{"hello ", "world!"}, c.fail, c.exact)));
    const Fetched f = run(io, fetch(std::move(builder)));
    if (c.ok) {
      ASSERT_FALSE(f.error) << f.error->to_string();
      ASSERT_EQ(origin.requests.size(), 1u);
      EXPECT_NE(origin.requests[0].head.find(c.framing), std::string::npos) << origin.requests[0].head;
      EXPECT_EQ(origin.requests[0].body, "hello world!");
    } else {
      ASSERT_TRUE(f.error) << c.framing;
      EXPECT_EQ(f.error->to_string(), "error sending request for url (" + origin.url("/upload") + ")");
      EXPECT_EQ(chain_text(f.error->source()), c.framing);
    }
  }
}

// Small chunks are gathered into large writes, slices that continue one another in one buffer are written
// from it, and large chunks are written as they are: the peer must see every byte in order, across the
// edges of what is gathered, with either framing.
TEST(ClientUpload, MixedChunkSizesArriveInOrder) {
  std::vector<Bytes> chunks;
  std::string expected;
  const auto add = [&](std::size_t size) {
    std::string chunk(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      chunk[i] = static_cast<char>('a' + (expected.size() + i) % 23);
    }
    expected += chunk;
    chunks.emplace_back(std::move(chunk));
  };
  // Slices of one shared block, as a file's chunks are.
  std::string block_text(1024 * 1024, '\0');
  for (std::size_t i = 0; i < block_text.size(); ++i) {
    block_text[i] = static_cast<char>(i % 251);
  }
  const Bytes block(std::move(block_text));
  const auto slice = [&](std::size_t offset, std::size_t size) {
    chunks.push_back(block.slice(offset, size));
    expected += block.slice(offset, size).view();
  };
  const auto slices = [&](std::size_t offset, std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      slice(offset + i * size, size);
    }
  };
  slices(0, 100, 4096);          // a run longer than one write
  slice(100 * 4096 + 10, 4096);  // a gap: not a continuation
  slices(500 * 1024, 3, 1000);   // a short run, then a chunk of its own
  add(5);
  slices(503 * 1024, 2, 4096);
  slice(503 * 1024, 4096);  // the same slice again
  slices(700 * 1024, 70, 4096);
  for (int i = 0; i < 70; ++i) {
    add(4096);
  }
  add(1);
  add(300 * 1024);
  add(7);
  add(129 * 1024);
  for (int i = 0; i < 65; ++i) {
    add(4000);
  }
  for (const bool chunked : {false, true}) {
    test_support::Loop loop;
    auto& io = loop.io;
    HttpPeer origin(io, reply(std::string(kOk)));
    const Client client = plain_client();
    auto builder = client.post(origin.url("/upload"));
    const std::optional<std::uint64_t> size =
        chunked ? std::nullopt : std::optional<std::uint64_t>(expected.size());
    builder.body(Body::from_stream(std::make_unique<Chunks>(chunks, false, size)));
    const Fetched f = run(io, fetch(std::move(builder)));
    ASSERT_FALSE(f.error) << f.error->to_string();
    ASSERT_EQ(origin.requests.size(), 1u);
    EXPECT_EQ(origin.requests[0].head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos,
              chunked);
    EXPECT_TRUE(origin.requests[0].body == expected) << "chunked=" << chunked;
  }
}

// A stream of `count` chunks of 64 KiB.
class Endless final : public BodyStream {
 public:
  explicit Endless(std::size_t count) : left_(count) {}
  net::awaitable<BodyItem> next() override {
    if (left_ == 0) {
      co_return std::nullopt;
    }
    --left_;
    co_return BodyItem(Bytes(std::string(64 * 1024, 'u')));
  }

 private:
  std::size_t left_;
};

TEST(ClientUpload, AnAnswerBeforeTheBodyIsReadIsTheResult) {
  test_support::Loop loop;
  auto& io = loop.io;
  // The peer reads the head only, answers 413 and closes: the rest of the upload cannot be written.
  const test_support::LoopbackServer peer(
      io,
      [](PeerConnection& connection) -> net::awaitable<void> {
        if (co_await connection.read_until("\r\n\r\n")) {
          co_await connection.write(
              "HTTP/1.1 413 Content Too Large\r\ncontent-length: 4\r\nconnection: close\r\n\r\nbig!");
        }
        connection.close();
      },
      {.once = true});
  const Client client = plain_client();
  auto builder = client.post(peer.url("/up"));
  builder.header("Content-Length", std::uint64_t{256} * 64 * 1024);
  builder.body(Body::from_stream(std::make_unique<Endless>(256)));
  const Fetched f = run(io, fetch(std::move(builder)));
  ASSERT_FALSE(f.error) << chain_text(f.error->source());
  EXPECT_EQ(f.status, 413);
  EXPECT_EQ(f.body(), "big!");
  EXPECT_EQ(client.ref().engine.idle_count(), 0u);
}

TEST(ClientUpload, WholeBytesGoOutWithTheirLength) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  const Client client = plain_client();
  auto builder = client.post(origin.url("/form"));
  builder.body(Body(std::string("a=1&b=2")));
  ASSERT_FALSE(run(io, fetch(std::move(builder))).error);
  EXPECT_NE(origin.requests.at(0).head.find("\r\ncontent-length: 7\r\n"), std::string::npos);
  EXPECT_EQ(origin.requests.at(0).body, "a=1&b=2");
  // A POST without a body says so; a GET says nothing.
  ASSERT_FALSE(run(io, fetch(client.post(origin.url("/empty")))).error);
  EXPECT_NE(origin.requests.at(1).head.find("\r\ncontent-length: 0\r\n"), std::string::npos);
  ASSERT_FALSE(run(io, fetch(client.get(origin.url("/get")))).error);
  EXPECT_EQ(origin.requests.at(2).head.find("content-length"), std::string::npos);
}

TEST(ClientProxy, PlainHttpThroughAnHttpProxy) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer proxy(io, reply(std::string(kOk)));
  HttpPeer direct(io, reply(std::string(kOk)));
  const auto proxy_scheme =
      ProxyScheme::parse(url::Url::parse("http://u:pw@127.0.0.1:" + std::to_string(proxy.port())).value())
          .value();
  const std::string target = "http://files.vestrel.com:" + std::to_string(direct.port()) + "/f?x=1";
  {
    const Client client = plain_client(std::move(ClientBuilder().proxy(Proxy::http(proxy_scheme))));
    ASSERT_FALSE(run(io, fetch(client.get(target + "#frag"))).error);
    ASSERT_EQ(proxy.requests.size(), 1u);
    // The request line carries the absolute URL; the proxy gets the credentials.
    EXPECT_EQ(proxy.requests[0].head,
              "GET " + target + " HTTP/1.1\r\nhost: files.vestrel.com:" + std::to_string(direct.port()) +
                  "\r\naccept: */*\r\nproxy-authorization: Basic dTpwdw==\r\n\r\n");
  }
  {
    // An excluded host goes direct and carries no proxy credentials.
    const Client client = plain_client(
        std::move(ClientBuilder()
                      .proxy(Proxy::http(proxy_scheme).with_no_proxy(NoProxy::from_string("vestrel.com")))
                      .resolve("files.vestrel.com", {net::ip::make_address("127.0.0.1")})));
    ASSERT_FALSE(run(io, fetch(client.get(target))).error);
    ASSERT_EQ(direct.requests.size(), 1u);
    EXPECT_EQ(direct.requests[0].head, "GET /f?x=1 HTTP/1.1\r\nhost: files.vestrel.com:" +
                                           std::to_string(direct.port()) + "\r\naccept: */*\r\n\r\n");
    EXPECT_EQ(proxy.requests.size(), 1u);
  }
}

TEST(ClientResolve, OverridesAnswerWithoutLookup) {
  test_support::Loop loop;
  auto& io = loop.io;
  HttpPeer origin(io, reply(std::string(kOk)));
  const Client client = plain_client(std::move(ClientBuilder().resolve(
      "cdn.vestrel.dev", {net::ip::make_address("::1"), net::ip::make_address("127.0.0.1")})));
  // ::1 is refused (the peer listens on IPv4 only), then 127.0.0.1 answers.
  const Fetched f =
      run(io, fetch(client.get("http://cdn.vestrel.dev:" + std::to_string(origin.port()) + "/")));
  ASSERT_FALSE(f.error) << chain_text(f.error->source());
  EXPECT_EQ(f.body(), "ok");
  const Fetched missing = run(io, fetch(client.get("http://no-such-host.invalid/")));
  ASSERT_TRUE(missing.error);
  EXPECT_NE(chain_text(missing.error->source()).find("failed to lookup address information"),
            std::string::npos);
}

}  // namespace
}  // namespace http_client
