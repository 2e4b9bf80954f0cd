#include "http_client/connect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/loop.hpp"
#include "tests/support/loopback_server.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

TEST(TunnelRequest, Bytes) {
  EXPECT_EQ(tunnel_request("files.vestrel.com", 443, std::nullopt, std::nullopt),
            "CONNECT files.vestrel.com:443 HTTP/1.1\r\nHost: files.vestrel.com:443\r\n\r\n");
  EXPECT_EQ(tunnel_request("[::1]", 8443, std::string("agent/1"), std::string("Basic dTpw")),
            "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nUser-Agent: agent/1\r\n"
            "Proxy-Authorization: Basic dTpw\r\n\r\n");
}

TEST(TunnelReply, Table) {
  struct Case {
    std::string received;
    std::size_t last_read;
    TunnelReply expected;
  };
  const std::string long_head = "HTTP/1.1 200 OK\r\nX: " + std::string(kTunnelBufferSize - 20, 'a');
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 40, TunnelReply::Open},
      {"HTTP/1.0 200 OK\r\n\r\n", 19, TunnelReply::Open},
      {"HTTP/1.1 200 OK\r\nVia: x\r\n", 25, TunnelReply::NeedMore},
      {"HTTP/1.1 200", 12, TunnelReply::NeedMore},
      {"HTTP/1.1 20", 11, TunnelReply::Unsuccessful},  // a first read shorter than 12 bytes
      {"HTTP/1.1 200 OK\r\n", 0, TunnelReply::Eof},
      {"", 0, TunnelReply::Eof},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 47, TunnelReply::AuthRequired},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", 47, TunnelReply::Unsuccessful},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", 26, TunnelReply::Unsuccessful},
      {"HTTP/1.1 2000 OK\r\n\r\n", 20, TunnelReply::Open},  // only the prefix is compared
      {long_head, 100, TunnelReply::TooLong},
      {long_head.substr(0, kTunnelBufferSize - 4) + "\r\n\r\n", 100, TunnelReply::Open},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_tunnel_reply(c.received, c.last_read), c.expected) << c.received.substr(0, 40);
  }
  ASSERT_EQ(long_head.size(), kTunnelBufferSize);
  EXPECT_EQ(tunnel_error(TunnelReply::Eof)->display(), "unexpected eof while tunneling");
  EXPECT_EQ(tunnel_error(TunnelReply::TooLong)->display(), "proxy headers too long for tunnel");
  EXPECT_EQ(tunnel_error(TunnelReply::AuthRequired)->display(), "proxy authentication required");
  EXPECT_EQ(tunnel_error(TunnelReply::Unsuccessful)->display(), "unsuccessful tunnel");
  EXPECT_EQ(tunnel_eof()->display(), "unexpected eof while tunneling");
}

struct TunnelOutcome {
  std::string request;       // what the proxy read
  std::string error;         // the failure's text, empty when the tunnel opened
  std::string echoed;        // what came back through the tunnel
  bool same_socket = false;  // over a bare socket: the tunnel is that socket itself
};

// How the tunnel is run: over the bare socket (a plain-HTTP proxy), or over a stack of layers.
enum class Over { Socket, Layers };

// Opens a tunnel through a proxy on loopback that reads the CONNECT request, answers in the given pieces
// (each its own write, a pause between them), then echoes one line through the tunnel.
TunnelOutcome run_tunnel(const std::vector<std::string>& pieces, Over over = Over::Socket) {
  test_support::Loop loop;
  auto& io = loop.io;
  TunnelOutcome outcome;
  const test_support::LoopbackServer proxy(
      io,
      [&](test_support::PeerConnection& connection) -> net::awaitable<void> {
        auto request = co_await connection.read_until("\r\n\r\n");
        if (!request) {
          co_return;
        }
        outcome.request = *request;
        for (const auto& piece : pieces) {
          co_await connection.write(piece);
          net::steady_timer pause(io, std::chrono::milliseconds(20));
          co_await pause.async_wait(net::use_awaitable);
        }
        if (pieces.empty()) {
          co_return;  // closes at once
        }
        if (auto line = co_await connection.read_until("\n")) {
          co_await connection.write("echo " + *line);
        }
      },
      {.once = true});
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        tcp::socket socket(io);
        co_await socket.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), proxy.port()),
                                      net::use_awaitable);
        const std::string host = "files.vestrel.com";
        const std::optional<std::string> credentials = std::string("Basic dTpw");
        AnyStream stream;
        if (over == Over::Socket) {
          const auto fd = socket.native_handle();
          auto opened = co_await tunnel(std::move(socket), host, 443, std::nullopt, credentials);
          if (!opened) {
            outcome.error = opened.error()->display();
            co_return;
          }
          outcome.same_socket = opened->native_handle() == fd;
          stream = AnyStream(make_tcp_stream(std::move(*opened)));
        } else {
          auto opened =
              co_await tunnel(make_tcp_stream(std::move(socket)), host, 443, std::nullopt, credentials);
          if (!opened) {
            outcome.error = opened.error()->display();
            co_return;
          }
          stream = AnyStream(std::move(*opened));
        }
        co_await net::async_write(stream, net::buffer(std::string("hello\n")), net::use_awaitable);
        net::streambuf buffer;
        const std::size_t n = co_await net::async_read_until(stream, buffer, "\n", net::use_awaitable);
        outcome.echoed.assign(net::buffers_begin(buffer.data()), net::buffers_begin(buffer.data()) + n);
      },
      test_support::no_exception);
  io.run_for(std::chrono::seconds(10));
  return outcome;
}

TEST(Tunnel, ReplySplitOverSeveralReadsOpensTheTunnel) {
  for (const Over over : {Over::Socket, Over::Layers}) {
    const auto outcome = run_tunnel({"HTTP/1.1 200 Conn", "ection established\r\n", "Via: x\r\n\r\n"}, over);
    EXPECT_EQ(outcome.error, "");
    // Nothing of the handshake reaches the tunnel's reader.
    EXPECT_EQ(outcome.echoed, "echo hello\n");
    EXPECT_EQ(outcome.request,
              "CONNECT files.vestrel.com:443 HTTP/1.1\r\nHost: files.vestrel.com:443\r\n"
              "Proxy-Authorization: Basic dTpw\r\n\r\n");
    // The TLS layer that works on the socket itself goes on the proxy connection's own socket.
    EXPECT_EQ(outcome.same_socket, over == Over::Socket);
  }
}

TEST(Tunnel, FailureTexts) {
  struct Case {
    std::vector<std::string> pieces;
    const char* error;
  };
  const Case cases[] = {
      {{}, "unexpected eof while tunneling"},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, "proxy authentication required"},
      {{"HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"}, "unsuccessful tunnel"},
      {{"HTTP/1.1 403 Forbidden\r\n\r\n"}, "unsuccessful tunnel"},
      {{"HTTP/1.1 200 OK\r\n" + std::string(kTunnelBufferSize, 'x')}, "proxy headers too long for tunnel"},
  };
  for (const auto& c : cases) {
    for (const Over over : {Over::Socket, Over::Layers}) {
      EXPECT_EQ(run_tunnel(c.pieces, over).error, c.error);
    }
  }
}

}  // namespace
}  // namespace http_client
