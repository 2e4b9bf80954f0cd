// serve_connection over real loopback sockets: HTTP/1.1 through raw bytes, HTTP/2 through an nghttp2 client.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/web/cors.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/router.hpp"
#include "lib/web/service.hpp"
#include "test_clients.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using webtest::H2Client;
using webtest::RawClient;
using webtest::read_reply;

constexpr std::string_view allowed_origin = "https://editor.example.com";
// Eleven bytes long. The content-length checks take the size from here, so the text can change
// without touching them.
constexpr std::string_view echo_body = R"({"ok":true})";

// What the waiting handler saw: that it started, and how its wait ended.
struct Probe {
  // Guards started and result: handlers write them on a server thread while the test thread waits
  // on changed.
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  // Empty until a wait has ended. A default error_code inside means the timer ran out, and
  // operation_aborted means the wait was cancelled.
  std::optional<boost::system::error_code> result;

  void start() {
    std::lock_guard lock(mutex);
    started = true;
    changed.notify_all();
  }
  void finish(boost::system::error_code ec) {
    std::lock_guard lock(mutex);
    result = ec;
    changed.notify_all();
  }
  // The predicate is tested before sleeping, so a handler that started earlier is not missed.
  // Returns false if nothing starts within 5 s.
  bool wait_started() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [this] { return started; });
  }
  // Gives back an empty optional when no result arrives within 5 s, so callers can tell a handler
  // that never ended from one that ended with an error code.
  std::optional<boost::system::error_code> wait_result() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 5s, [this] { return result.has_value(); });
    return result;
  }
};

// Handlers that capture probe share its ownership, so it outlives a test's own pointer for as long
// as the router keeps them. Each call builds a fresh router around the probe it is given.
std::shared_ptr<const web::Service> test_service(std::shared_ptr<Probe> probe) {
  web::Router router;
  router.add("/echo", http::verb::get, [](web::Request&) -> asio::awaitable<web::Response> {
    co_return web::Response::json(200, std::string(echo_body));
  });
  router.add("/body", http::verb::post, [](web::Request& request) -> asio::awaitable<web::Response> {
    // Replies with the size of the decoded body, which lets tests check how many bytes reached the
    // handler without echoing megabytes back.
    co_return web::Response::text(200, std::to_string(request.body.size()));
  });
  router.add("/big", http::verb::get, [](web::Request&) -> asio::awaitable<web::Response> {
    co_return web::Response::text(200, std::string(1024 * 1024, 'b'));
  });
  router.add("/wait", http::verb::get, [probe](web::Request&) -> asio::awaitable<web::Response> {
    probe->start();
    // 30 s is far beyond the 5 s that Probe waits, so a result seen by a test comes from
    // cancellation and not from the timer running out.
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    // as_tuple hands the error over as a value. With plain use_awaitable a cancelled wait would
    // throw here, and finish would not be reached.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    probe->finish(ec);
    // Reached after a cancellation too, so this handler ends normally with a 200. Tests that
    // cancel it check that this reply does not go out.
    co_return web::Response::text(200, "waited");
  });
  // Waits as a transfer does: cancelled, it ends with operation_aborted.
  router.add("/transfer", http::verb::get, [probe](web::Request&) -> asio::awaitable<web::Response> {
    probe->start();
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    probe->finish(ec);
    if (ec) {
      // Unlike "/wait", a cancelled transfer leaves by exception, so the server has to tell this
      // expected end from a handler's fault.
      throw boost::system::system_error(ec);
    }
    co_return web::Response::text(200, "transferred");
  });
  // Waits as a transfer does beside a second wait (its cancel ticket), whichever ends first: cancelled,
  // both sides end with operation_aborted and the pair throws them as one group.
  router.add("/race", http::verb::get, [probe](web::Request&) -> asio::awaitable<web::Response> {
    using namespace asio::experimental::awaitable_operators;
    probe->start();
    // A coroutine lambda reads its captures through the lambda object, so wait must outlive both
    // coroutines. It does: it is a local of this handler, which is suspended while they run.
    const auto wait = [probe](bool record) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Only one of the two waits records, so finish is called once per request.
      if (record) {
        probe->finish(ec);
      }
      if (ec) {
        throw boost::system::system_error(ec);
      }
    };
    // The || operator waits for the first side to succeed and then cancels the other. When the
    // request itself is cancelled neither side succeeds, and both errors are thrown together as
    // asio::multiple_exceptions.
    co_await (wait(true) || wait(false));
    co_return web::Response::text(200, "raced");
  });
  router.add("/slow", http::verb::get, [](web::Request&) -> asio::awaitable<web::Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // The result is dropped, so the reply is "slow" however the wait ends. 200 ms leaves a test
    // time to send more bytes while this handler is still running.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return web::Response::text(200, "slow");
  });
  router.add("/throw", http::verb::get, [](web::Request&) -> asio::awaitable<web::Response> {
    throw std::runtime_error("handler fault");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would be thrown by the call itself and not while the awaitable is being awaited.
    co_return web::Response::empty(200);
  });
  // The counterpart of "/throw": a plain function, so its exception comes straight out of the call
  // with no coroutine to carry it.
  router.add_immediate("/throw-now", http::verb::get,
                       [](web::Request&) -> web::Response { throw std::runtime_error("immediate fault"); });
  router.add(
      "/guarded", http::verb::post,
      [](web::Request&) -> asio::awaitable<web::Response> { co_return web::Response::text(200, "passed"); },
      [](const web::Request& head) -> std::optional<web::Response> {
        // The guard sees only the request head. Returning a reply refuses the request before its
        // body is read; std::nullopt lets it go on to the handler. Tests send the header as
        // "X-Refuse" and it is found here in lower case.
        if (head.headers.count("x-refuse") > 0) {
          return web::Response::json(403, R"({"error":"refused"})");
        }
        return std::nullopt;
      });
  const std::array<std::string_view, 1> origins = {allowed_origin};
  // The policy is dereferenced at once, so allowed_origin has to stay a value that
  // CorsPolicy::create accepts.
  return std::make_shared<const web::Service>(std::move(router), *web::CorsPolicy::create(origins));
}

class Connection : public ::testing::Test {
 protected:
  // Must stay declared before server, whose initialiser passes it to test_service; members are
  // initialised in declaration order.
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  webtest::TestServer server{test_service(probe)};
};

// The extra argument holds whole header lines, each with its own CRLF, because the last CRLF added
// here ends the head. With extra left empty, the blank line follows the Host header directly.
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n";
}

// Reads the next reply; checks its status and body.
void expect_reply(RawClient& client, unsigned status, std::string_view body) {
  const auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, status);
  EXPECT_EQ(reply->body, body);
}

// --- HTTP/1.1 ---

TEST_F(Connection, Http1RepliesInOrderOnOneConnection) {
  RawClient client(server.port());
  // Both requests go out in one send, so the second is already waiting while the first is
  // answered. Only the first names an origin.
  client.send(get("/echo", "Origin: https://editor.example.com\r\n") + get("/echo"));
  const auto first = read_reply(client);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, echo_body);
  EXPECT_EQ(first->headers.at("content-type"), "application/json");
  EXPECT_EQ(first->headers.at("content-length"), std::to_string(echo_body.size()));
  EXPECT_EQ(first->headers.at("access-control-allow-origin"), allowed_origin);
  EXPECT_EQ(first->headers.at("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(first->headers.count("date"), 1u);
  const auto second = read_reply(client);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, echo_body);
  // The second request had no Origin header, so the CORS answer to the first must not carry over
  // to it.
  EXPECT_EQ(second->headers.count("access-control-allow-origin"), 0u);
}

TEST_F(Connection, Http1HeadSendsLengthWithoutBody) {
  RawClient client(server.port());
  client.send("HEAD /echo HTTP/1.1\r\nHost: localhost\r\n\r\n" + get("/echo"));
  const auto head = read_reply(client, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // The length is the 11 bytes that a GET would have returned, although none of them follow.
  EXPECT_EQ(head->headers.at("content-length"), std::to_string(echo_body.size()));
  EXPECT_EQ(head->headers.at("content-type"), "application/json");
  // Had the HEAD reply carried a body, its bytes would stand where the next status line must be.
  const auto next = read_reply(client);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200u);
  EXPECT_EQ(next->body, echo_body);
}

TEST_F(Connection, Http1BytesArrivingWhileAHandlerRunsAreKept) {
  RawClient client(server.port());
  client.send(get("/slow"));
  // Puts the next send well inside the 200 ms wait of "/slow", so those bytes arrive while its
  // handler is running.
  std::this_thread::sleep_for(50ms);
  client.send(get("/echo") + get("/ec"));  // the second request arrives in two pieces
  std::this_thread::sleep_for(20ms);
  client.send("ho?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto slow = read_reply(client);
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, "slow");
  const auto echo = read_reply(client);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, echo_body);
}

TEST_F(Connection, Http1RouterPreflightAndHostReplies) {
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
  };
  // In an absolute-form request the host in the target decides and the Host header does not: a
  // foreign target with a local Host gets 403, the reverse gets 200. The port in "localhost:1"
  // plays no part, and "?q" is not part of the route that is matched.
  const std::vector<Case> cases = {
      {get("/nothing"), 404, ""},
      {"POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405, ""},
      {"OPTIONS /body HTTP/1.1\r\nHost: localhost\r\nAccess-Control-Request-Method: POST\r\n\r\n", 200, ""},
      {"GET /echo HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403, R"({"error":"Host not allowed"})"},
      {"GET http://evil.example/echo HTTP/1.1\r\nHost: localhost\r\n\r\n", 403,
       R"({"error":"Host not allowed"})"},
      {"GET http://localhost:1/echo?q HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, std::string(echo_body)},
      {get("/throw"), 500, ""},
  };
  // One connection serves the whole table, so each reply, the 403s and the 500 included, must
  // leave it open for the next case.
  RawClient client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    client.send(c.request);
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers.count("vary"), 1u);
  }
}

TEST_F(Connection, Http10WithoutHostIsServedAndClosed) {
  RawClient client(server.port());
  client.send("GET /echo HTTP/1.0\r\n\r\n");
  expect_reply(client, 200, echo_body);
  // HTTP/1.0 has no persistent connections unless the client asks for one, so the server closes
  // after the single reply.
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(Connection, Http1BodiesUpToTheLimit) {
  RawClient client(server.port());
  // Exactly the limit is still accepted, while Http1FaultsAnswerAndCloseThatConnectionOnly sends
  // one byte more and gets 413.
  const std::string body(web::max_body_size, 'x');
  client.send("POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body);
  auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, std::to_string(web::max_body_size));
  client.send(
      "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  reply = read_reply(client);
  ASSERT_TRUE(reply);
  // Only chunk data counts towards the size: 3 bytes of "abc" and 2 of "de" make 5, without the
  // size lines and CRLFs.
  EXPECT_EQ(reply->body, "5");
}

TEST_F(Connection, Http1Expect100Continue) {
  RawClient client(server.port());
  client.send("POST /body HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // Nothing of the body has been sent yet, so the interim 100 must come from the head alone. The
  // final reply follows on the same connection after the four bytes.
  const auto interim = read_reply(client);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  client.send("abcd");
  expect_reply(client, 200, "4");
}

TEST_F(Connection, Http1GuardAnswersWithoutWaitingForTheBody) {
  RawClient client(server.port());
  // Ten body bytes are declared and none are sent. A server that read the body before asking the
  // guard would send nothing within the 2 s allowed below.
  client.send("POST /guarded HTTP/1.1\r\nHost: localhost\r\nX-Refuse: 1\r\nContent-Length: 10\r\n\r\n");
  const auto reply = read_reply(client, false, 2s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 403u);
  EXPECT_EQ(reply->body, R"({"error":"refused"})");
  // The declared body was never read, so the connection cannot be reused: bytes arriving later
  // would be taken for a new request.
  EXPECT_EQ(reply->headers.at("connection"), "close");
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(Connection, Http1FaultsAnswerAndCloseThatConnectionOnly) {
  // A head with no body behind it, so the 413 has to rest on the declared length alone.
  const std::string too_long_body =
      "POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(web::max_body_size + 1) +
      "\r\n\r\n";
  const std::string chunk(64 * 1024, 'c');
  std::string chunked_too_long =
      "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 65,536 bytes, written as 10000 in hexadecimal. Because the test is <=, the
  // chunks add up to more than the limit even when it is an exact multiple of 65,536. No final
  // zero chunk is sent, so the refusal must come while the body is still arriving.
  for (std::size_t sent = 0; sent <= web::max_body_size; sent += chunk.size()) {
    chunked_too_long += "10000\r\n" + chunk + "\r\n";
  }
  // A POST whose body, read as the next request, would be a complete GET of "/echo".
  const auto framed = [](std::string_view coding) {
    return "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + std::string(coding) +
           "\r\n\r\n" + get("/echo");
  };
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
    std::string body;
  };
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";
  const std::vector<Case> cases = {
      {"malformed request line", "GET\r\n\r\n", 400, ""},
      {"bad header", "GET /echo HTTP/1.1\r\nHost localhost\r\n\r\n", 400, ""},
      {"head too large", get("/echo", "X-Big: " + std::string(20 * 1024, 'a') + "\r\n"), 431, ""},
      {"declared body too large", too_long_body, 413, too_large},
      {"chunked body too large", chunked_too_long, 413, too_large},
      // A transfer coding other than exactly "chunked" leaves the body's end unknown: what follows the head
      // must not be read as the next request.
      {"chunked then identity", framed("chunked, identity"), 400, ""},
      {"unknown coding", framed("xchunked"), 400, ""},
      {"identity alone", framed("identity"), 400, ""},
      {"chunked twice", framed("chunked\r\nTransfer-Encoding: chunked"), 400, ""},
  };
  // Connected before the faults and used only after them, which shows that none of the closed
  // connections took this one down.
  RawClient bystander(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since each of them ends with the server closing it.
    RawClient client(server.port());
    try {
      client.send(c.request);
    } catch (const std::exception&) {
      // The server may stop reading before all of an oversized request is sent.
    }
    // Read even when the send failed, because the server may have answered before it stopped
    // reading.
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->headers.count("vary"), 1u);
    EXPECT_TRUE(client.read_until_closed());
  }
  bystander.send(get("/echo"));
  const auto reply = read_reply(bystander);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(Connection, Http1PeerLeavingCancelsTheHandler) {
  for (const bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-close" : "close");
    probe = std::make_shared<Probe>();
    // Probe keeps its result once set, so each round gets a new probe and a server built around
    // it. The fixture's own server still holds the earlier probe.
    webtest::TestServer own{test_service(probe)};
    RawClient client(own.port());
    client.send(get("/wait"));
    ASSERT_TRUE(probe->wait_started());
    if (half_close) {
      client.shutdown_write();
    } else {
      client.close();
    }
    const auto result = probe->wait_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, asio::error::operation_aborted);
    if (half_close) {
      // The connection closes without a reply.
      EXPECT_TRUE(client.read_until_closed());
      // The cancelled "/wait" handler still returns a 200 reply, so an empty buffer shows that the
      // server dropped it.
      EXPECT_EQ(client.received(), "");
    }
  }
}

TEST_F(Connection, Http1HalfClosedPeerStillGetsAnImmediateReply) {
  // A handler with nothing to wait for finishes before the end of the peer's stream is noticed.
  RawClient client(server.port());
  client.send(get("/echo"));
  client.shutdown_write();
  const auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, echo_body);
  EXPECT_TRUE(client.read_until_closed());
}

TEST_F(Connection, Http1FloodOfShortConnections) {
  // Takes turns between three kinds of early leaver: one that sends nothing, one that stops inside
  // an HTTP/1.1 request line, and one that stops inside the HTTP/2 preface. Of the 200, that makes
  // 67, 67 and 66.
  for (int i = 0; i < 200; ++i) {
    RawClient client(server.port());
    if (i % 3 == 1) {
      client.send("GET /ech");
    } else if (i % 3 == 2) {
      client.send("PRI * HTTP/2.0\r\n");
    }
  }
  RawClient client(server.port());
  client.send(get("/echo"));
  const auto reply = read_reply(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

// --- HTTP/2 ---

TEST_F(Connection, Http2RepliesLikeHttp1) {
  H2Client client(server.port());
  // All five requests are submitted before any reply is awaited, so they share the connection as
  // parallel streams.
  const auto echo = client.submit("GET", "/echo", {{"origin", std::string(allowed_origin)}});
  const auto head = client.submit("HEAD", "/echo");
  const auto missing = client.submit("GET", "/nothing");
  const auto wrong_method = client.submit("POST", "/echo", {}, "");
  const auto preflight = client.submit("OPTIONS", "/body", {{"access-control-request-method", "POST"}});
  for (const auto id : {echo, head, missing, wrong_method, preflight}) {
    ASSERT_TRUE(client.run_until_closed(id));
  }
  const auto& reply = *client.stream(echo).reply;
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, echo_body);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(reply.headers.at("content-length"), std::to_string(echo_body.size()));
  EXPECT_EQ(reply.headers.at("access-control-allow-origin"), allowed_origin);
  EXPECT_EQ(reply.headers.at("vary"),
            "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(reply.headers.count("date"), 1u);

  const auto& head_reply = *client.stream(head).reply;
  EXPECT_EQ(head_reply.status, 200u);
  EXPECT_EQ(head_reply.headers.at("content-length"), std::to_string(echo_body.size()));
  EXPECT_EQ(head_reply.body, "");

  EXPECT_EQ(client.stream(missing).reply->status, 404u);
  EXPECT_EQ(client.stream(wrong_method).reply->status, 405u);
  // Only GET is registered for "/echo"; HEAD is listed because the router serves it from the GET
  // handler.
  EXPECT_EQ(client.stream(wrong_method).reply->headers.at("allow"), "GET,HEAD");
  const auto& preflight_reply = *client.stream(preflight).reply;
  EXPECT_EQ(preflight_reply.status, 200u);
  EXPECT_EQ(preflight_reply.headers.at("access-control-allow-headers"), "*,authorization");
  EXPECT_EQ(preflight_reply.headers.at("access-control-allow-methods"), "GET,POST");
}

TEST_F(Connection, Http2HostAndBodyRules) {
  H2Client client(server.port());
  const auto bad_host = client.submit("GET", "/echo", {{"host", "evil.example"}});
  const auto body = client.submit("POST", "/body", {}, std::string(web::max_body_size, 'x'));
  const auto too_long = client.submit("POST", "/body", {}, std::string(web::max_body_size + 1, 'x'));
  // The two oversized bodies differ in whether a content-length field is passed. Both must end in
  // the same 413.
  const auto declared_too_long =
      client.submit("POST", "/body", {{"content-length", std::to_string(web::max_body_size + 1)}},
                    std::string(web::max_body_size + 1, 'y'));
  const auto big_head = client.submit("GET", "/echo", {{"x-big", std::string(20 * 1024, 'a')}});
  for (const auto id : {bad_host, body, too_long, declared_too_long}) {
    ASSERT_TRUE(client.run_until_closed(id, 10s)) << id;
    ASSERT_TRUE(client.stream(id).reply) << id;
  }
  // A header list past the limit ends its stream at once, before the rest of the block is looked at.
  ASSERT_TRUE(client.run_until_closed(big_head, 10s));
  EXPECT_FALSE(client.stream(big_head).reply);
  // The same 20 KiB header gets a 431 reply over HTTP/1.1. Here the stream is closed with an error
  // code and carries no reply.
  EXPECT_EQ(client.stream(big_head).close_code, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.stream(bad_host).reply->status, 403u);
  EXPECT_EQ(client.stream(bad_host).reply->body, R"({"error":"Host not allowed"})");
  EXPECT_EQ(client.stream(body).reply->body, std::to_string(web::max_body_size));
  for (const auto id : {too_long, declared_too_long}) {
    EXPECT_EQ(client.stream(id).reply->status, 413u);
    EXPECT_EQ(client.stream(id).reply->body, "Failed to buffer the request body: length limit exceeded");
  }
  // The connection is still usable.
  const auto after = client.submit("GET", "/echo");
  ASSERT_TRUE(client.run_until_closed(after));
  EXPECT_EQ(client.stream(after).reply->status, 200u);
}

TEST_F(Connection, Http2LargeReplyFollowsFlowControl) {
  H2Client client(server.port());
  // The body is 1,048,576 bytes and HTTP/2's default window is 65,535, so at that setting the
  // reply fits only if the server resumes after more than 16 windows' worth of updates.
  const auto big = client.submit("GET", "/big");
  ASSERT_TRUE(client.run_until_closed(big, 10s));
  EXPECT_EQ(client.stream(big).reply->body, std::string(1024 * 1024, 'b'));
}

TEST_F(Connection, Http2StreamsRunConcurrentlyAndResetCancelsOne) {
  H2Client client(server.port());
  const auto waiting = client.submit("GET", "/wait");
  const auto echo = client.submit("GET", "/echo");
  // "/echo" was submitted second and closes first, so the waiting handler does not hold up other
  // streams.
  ASSERT_TRUE(client.run_until_closed(echo));
  EXPECT_EQ(client.stream(echo).reply->status, 200u);
  ASSERT_TRUE(probe->wait_started());
  EXPECT_FALSE(client.stream(waiting).closed);

  client.reset(waiting);
  const auto result = probe->wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);

  const auto after = client.submit("GET", "/echo");
  ASSERT_TRUE(client.run_until_closed(after));
  EXPECT_EQ(client.stream(after).reply->status, 200u);
  // The handler returned "waited" after its cancellation, but its stream had been reset, so no
  // reply may show up for it.
  EXPECT_FALSE(client.stream(waiting).reply.has_value());
}

TEST_F(Connection, Http2ConnectionCloseCancelsHandlers) {
  {
    H2Client client(server.port());
    client.submit("GET", "/wait");
    // Gives the client time to exchange frames, since wait_started only blocks this thread and
    // does not drive the connection.
    client.pump_for(50ms);
    ASSERT_TRUE(probe->wait_started());
  }
  const auto result = probe->wait_result();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);
}

TEST_F(Connection, Http2GarbageAfterPrefaceEndsThatConnectionOnly) {
  H2Client bystander(server.port());
  RawClient client(server.port());
  client.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // After a valid preface the first nine of these bytes are read as a frame header. Its length
  // field is 0xffffff, or 16,777,215, far above the default frame limit of 16,384.
  client.send(std::string(64, '\xff'));
  EXPECT_TRUE(client.read_until_closed());
  // The server's SETTINGS come first; a GOAWAY frame (type 7) follows before the close.
  const std::string& bytes = client.received();
  bool goaway = false;
  // Walks the frames one by one. A header is nine bytes: three of length, one of type, one of
  // flags and four of stream id. The bound stops before a header that is not complete.
  for (std::size_t at = 0; at + 9 <= bytes.size();) {
    // Big-endian, so 00 00 08 gives 8 and the next frame starts 17 bytes on. The casts matter
    // where char is signed: a byte of 0xff would otherwise become -1 and spoil the other bits.
    const std::size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                               (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                               static_cast<unsigned char>(bytes[at + 2]);
    goaway = goaway || bytes[at + 3] == 7;
    at += 9 + length;
  }
  EXPECT_TRUE(goaway);

  const auto echo = bystander.submit("GET", "/echo");
  ASSERT_TRUE(bystander.run_until_closed(echo));
  EXPECT_EQ(bystander.stream(echo).reply->status, 200u);
}

// --- Faults nobody expected ---

// The texts a connection reported, from any worker thread.
struct FaultLog {
  std::mutex mutex;
  std::vector<std::string> texts;

  web::ConnectionOptions options() {
    web::ConnectionOptions options;
    // The callback keeps a pointer to this log, so the log must outlive the server. Tests declare
    // it first, which destroys it last.
    options.report = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      // The view is copied into a string, as it need not stay valid after the call.
      texts.emplace_back(text);
    };
    return options;
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

TEST(ConnectionFaults, HandlerFaultsAreReportedOnceAndAnsweredWith500) {
  FaultLog faults;
  webtest::TestServer server{test_service(std::make_shared<Probe>()), faults.options()};
  RawClient client(server.port());
  for (const std::string_view path : {"/throw", "/throw-now"}) {
    client.send(get(path));
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500u);
  }
  H2Client h2(server.port());
  const auto id = h2.submit("GET", "/throw");
  ASSERT_TRUE(h2.run_until_closed(id));
  EXPECT_EQ(h2.stream(id).reply->status, 500u);
  // The connections go on after a handler's fault.
  client.send(get("/echo"));
  const auto after = read_reply(client);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);

  // The whole list is compared, so a fault reported twice fails as well. The order is fixed
  // because each request is sent only after the reply to the one before.
  EXPECT_EQ(faults.snapshot(), (std::vector<std::string>{"Handler of GET /throw failed: handler fault",
                                                         "Handler of GET /throw-now failed: immediate fault",
                                                         "Handler of GET /throw failed: handler fault"}));
}

TEST(ConnectionFaults, HandlersEndingWithTheirCancellationAreNoFaults) {
  FaultLog faults;
  auto probe = std::make_shared<Probe>();
  webtest::TestServer server{test_service(probe), faults.options()};
  // Clears the probe in place, because the server's handlers hold this same object and a new one
  // would not be seen by them. It runs only between requests; without it wait_started would return
  // at once on the previous round's flag.
  const auto reset_probe = [&probe] {
    std::lock_guard lock(probe->mutex);
    probe->started = false;
    probe->result.reset();
  };
  // "/race" ends with both of its waits cancelled, thrown together as one group.
  for (const std::string_view path : {"/transfer", "/race"}) {
    SCOPED_TRACE(path);
    reset_probe();
    {
      // The peer half-closes: the connection closes only after the cancelled handler has ended.
      RawClient client(server.port());
      client.send(get(path));
      ASSERT_TRUE(probe->wait_started());
      client.shutdown_write();
      EXPECT_TRUE(client.read_until_closed());
      // An empty optional compares unequal to any error code, so a handler that does not end in
      // time fails here too.
      EXPECT_EQ(probe->wait_result(), asio::error::operation_aborted);
    }
    reset_probe();
    {
      // The peer closes the connection at once.
      {
        RawClient client(server.port());
        client.send(get(path));
        ASSERT_TRUE(probe->wait_started());
      }
      EXPECT_EQ(probe->wait_result(), asio::error::operation_aborted);
    }
    reset_probe();
    {
      // An HTTP/2 stream reset; a later request on the connection is answered after the handler ended.
      H2Client client(server.port());
      const auto id = client.submit("GET", std::string(path));
      client.pump_for(50ms);
      ASSERT_TRUE(probe->wait_started());
      client.reset(id);
      EXPECT_EQ(probe->wait_result(), asio::error::operation_aborted);
      const auto after = client.submit("GET", "/echo");
      ASSERT_TRUE(client.run_until_closed(after));
    }
  }
  // Connections end with their handlers: give the last one its turn to report anything before looking.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(faults.snapshot(), std::vector<std::string>());
}

// Which failures are the expected end of a cancelled handler: operation_aborted, bare or as the first
// failure of a group (nested groups included); anything else, alone or first in a group, is a fault.
TEST(ConnectionFaults, CancellationIsRecognisedHoweverWrapped) {
  const auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  const auto reset = std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset));
  const auto fault = std::make_exception_ptr(std::runtime_error("fault"));
  // Wraps one failure the way asio reports several at once, with the given one as the first.
  // group(nullptr) is a group whose first failure is null.
  const auto group = [](std::exception_ptr first) {
    return std::make_exception_ptr(asio::multiple_exceptions(first));
  };
  const struct {
    const char* name;
    std::exception_ptr failure;
    bool cancellation;
  } cases[] = {
      {"none", nullptr, false},
      {"aborted", aborted, true},
      {"group of aborted", group(aborted), true},
      {"group of a group of aborted", group(group(aborted)), true},
      {"other error", reset, false},
      {"other exception", fault, false},
      {"group of other error", group(reset), false},
      {"group of other exception", group(group(fault)), false},
      {"empty group", group(nullptr), false},
  };
  // Neither "none" nor "empty group" has an exception to look into, and std::rethrow_exception
  // must not be given a null pointer, so both have to come out as false without one.
  for (const auto& c : cases) {
    EXPECT_EQ(web::is_cancellation(c.failure), c.cancellation) << c.name;
  }
}

// --- The send limit ---

// A peer that asks and then takes no byte of the replies is let go once the send limit passes, whether its
// socket (HTTP/1.1) or its flow-control window (HTTP/2) holds the replies back; a peer that reads slowly,
// pausing for less than the limit between reads, gets every byte.
TEST(SendLimit, PeersThatTakeNoByteOfTheirRepliesAreLetGo) {
  web::ConnectionOptions options;
  options.send_time_limit = 300ms;
  webtest::TestServer server{test_service(std::make_shared<Probe>()), options};
  const auto request = get("/big");
  const std::size_t one_reply = 1024 * 1024;
  {
    RawClient client(server.port());
    const int small = 16 * 1024;
    // A small receive buffer keeps this side's kernel from soaking up the replies, so the server's
    // sends stall soon after the test stops reading.
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::string pipelined;
    for (int i = 0; i < 16; ++i) {
      pipelined += request;
    }
    client.send(pipelined);
    // Five times the send limit with nothing read. What was already buffered is drained by the
    // next call until the close is seen.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(client.read_until_closed(10s));
    // Sixteen full replies would exceed 16 MiB once their heads are counted, so a smaller total
    // shows that the server gave up partway.
    EXPECT_LT(client.received().size(), 16 * one_reply);
  }
  {
    RawClient client(server.port());
    client.send(request + request);
    // Each pause is half the 300 ms limit, so a server that limited the whole reply and not the
    // time without progress would close here. The count includes reply heads, so the loop can stop
    // just short of the last body; read_reply below takes the rest.
    for (int round = 0; round < 200 && client.received().size() < 2 * one_reply; ++round) {
      std::this_thread::sleep_for(150ms);
      ASSERT_TRUE(client.read_for(1ms)) << "closed after " << client.received().size() << " bytes";
    }
    for (int i = 0; i < 2; ++i) {
      const auto reply = read_reply(client);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body.size(), one_reply);
    }
  }
  {
    H2Client client(server.port());
    std::vector<std::int32_t> ids;
    for (int i = 0; i < 4; ++i) {
      ids.push_back(client.submit("GET", "/big"));
    }
    ASSERT_TRUE(client.pump_for(20ms));
    // Without pumping, the client reads nothing and sends no window updates, so the server is left
    // with replies it may not send.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client.pump_for(5s));
    bool all_done = true;
    for (const auto id : ids) {
      // Some streams may have finished before the stall, so the test asks only that not all four
      // did. The reply is checked for presence before its body is read.
      all_done = all_done && client.stream(id).closed && client.stream(id).reply &&
                 client.stream(id).reply->body.size() == one_reply;
    }
    EXPECT_FALSE(all_done);
  }
  // The server still serves.
  H2Client after(server.port());
  const auto id = after.submit("GET", "/big");
  ASSERT_TRUE(after.run_until_closed(id, 10s));
  EXPECT_EQ(after.stream(id).reply->body.size(), one_reply);
}

// --- The service-wide body budget ---

// One body of the largest size held open (its last byte never sent) takes most of a 3 MiB budget: every
// other body that does not fit gets 503, over either protocol and whether its length is declared or not,
// and the budget is whole again once the held request is done.
TEST(BodyBudget, BodiesPastTheBudgetGet503UntilItFrees) {
  web::ConnectionOptions options;
  options.bodies = std::make_shared<web::BodyBudget>(3 * 1024 * 1024);
  webtest::TestServer server{test_service(std::make_shared<Probe>()), options};
  const std::string body(web::max_body_size, 'x');
  const std::string declared =
      "POST /body HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  RawClient holder(server.port());
  // Sends everything but one byte of the declared length, which keeps the request unfinished and
  // its share of the budget taken.
  holder.send(declared + body.substr(1));
  holder.read_for(200ms);
  // No reply yet, neither a 200 nor a refusal: the request is being held as intended.
  EXPECT_EQ(holder.received(), "");

  std::string chunked = "POST /body HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 32 chunks of 65,536 bytes make 2,097,152. The size must stay within max_body_size, or the
  // answer would be 413 and not 503.
  for (int i = 0; i < 32; ++i) {
    chunked += "10000\r\n" + std::string(64 * 1024, 'c') + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (const std::string& request : {declared + body, chunked}) {
    RawClient client(server.port());
    try {
      client.send(request);
    } catch (const std::exception&) {
      // The server may stop reading once it refused the body.
    }
    const auto reply = read_reply(client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503u);
    EXPECT_EQ(reply->headers.at("connection"), "close");
    EXPECT_TRUE(client.read_until_closed());
  }
  // This connection outlives its refused request and is used again below, so over HTTP/2 a 503
  // ends one stream, whereas over HTTP/1.1 it closes the connection.
  H2Client h2(server.port());
  const auto refused = h2.submit("POST", "/body", {}, body);
  ASSERT_TRUE(h2.run_until_closed(refused, 10s));
  ASSERT_TRUE(h2.stream(refused).reply);
  EXPECT_EQ(h2.stream(refused).reply->status, 503u);

  // The body is one repeated letter, so its first byte serves as the missing last one and
  // completes the declared length.
  holder.send(body.substr(0, 1));
  const auto held = read_reply(holder);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, std::to_string(body.size()));
  // Sent as soon as the held reply has been read, so the budget must be free again by the time
  // this body arrives.
  const auto served = h2.submit("POST", "/body", {}, body);
  ASSERT_TRUE(h2.run_until_closed(served, 10s));
  ASSERT_TRUE(h2.stream(served).reply);
  EXPECT_EQ(h2.stream(served).reply->body, std::to_string(body.size()));
}

}  // namespace
