// The error paths of the HTTP/1.1 session, driven by an in-memory socket that fails its Nth read or write:
// for a few scripted conversations, every N up to one past the last operation of a clean run, and each
// kind of fault. Whatever fails, the session ends with nothing left running, runs no handler twice nor on
// a cut body, writes only a prefix of the clean run's replies (never half a reply followed by another),
// never holds a reply until the peer leaves, lingers after a reply that closes the connection, uses the
// socket as a server should (nothing after a failed write, no read after two failed ones), and reports no
// expected fault.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/cors.hpp"
#include "lib/web/http1_session.ipp"
#include "lib/web/router.hpp"
#include "lib/web/service.hpp"
#include "tests/support/fault_socket.hpp"

namespace web {
template boost::asio::awaitable<void> serve_http1(test_support::FaultSocket& socket,
                                                  boost::beast::flat_buffer& buffer, const Service& service,
                                                  const FaultReport& report, BodyBudget* bodies,
                                                  session::Watch& watch);
}  // namespace web

namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using test_support::chunked;
using test_support::Fault;
using test_support::FaultPlan;
using test_support::FaultSocket;
using test_support::pattern;

// What the handlers saw, by request target.
struct Handlers {
  std::map<std::string, int> started;
  std::map<std::string, std::size_t> bodies;  // the size of the body each was given
  int running = 0;

  void start(const web::Request& request) {
    ++started[request.target];
    bodies[request.target] = request.body.size();
  }
};

// Counts a handler as running for the life of its coroutine frame.
class Running {
 public:
  explicit Running(Handlers& handlers) : handlers_(handlers) { ++handlers_.running; }
  ~Running() { --handlers_.running; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  Handlers& handlers_;
};

// Waiting handlers (they yield to the event loop several times, so that the socket is watched meanwhile
// and a failure can reach them mid-way; a cancelled one ends with operation_aborted at its next wait, as
// the service's transfers do) and immediate ones, one of them dropping its body.
std::unique_ptr<web::Service> test_service(Handlers& handlers) {
  web::Router router;
  router.add("/wait", http::verb::get, [&handlers](web::Request& request) -> net::awaitable<web::Response> {
    handlers.start(request);
    Running running(handlers);
    for (int i = 0; i < 8; ++i) {
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    co_return web::Response::text(200, "waited " + request.target);
  });
  router.add("/body", http::verb::post, [&handlers](web::Request& request) -> net::awaitable<web::Response> {
    handlers.start(request);
    Running running(handlers);
    for (int i = 0; i < 8; ++i) {
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    }
    const bool intact = request.body == pattern(request.body.size());
    co_return web::Response::text(200,
                                  (intact ? "intact " : "garbled ") + std::to_string(request.body.size()));
  });
  // Waits beside a second, longer wait (as a transfer waits beside its cancel ticket): cancelled, both
  // sides end with operation_aborted and the pair throws them as one group.
  router.add("/race", http::verb::get, [&handlers](web::Request& request) -> net::awaitable<web::Response> {
    using namespace net::experimental::awaitable_operators;
    handlers.start(request);
    Running running(handlers);
    const auto yields = [](int count) -> net::awaitable<void> {
      for (int i = 0; i < count; ++i) {
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      }
    };
    co_await (yields(8) || yields(20));
    co_return web::Response::text(200, "raced " + request.target);
  });
  router.add_immediate("/now", http::verb::get, [&handlers](web::Request& request) {
    handlers.start(request);
    return web::Response::text(200, "now " + request.target);
  });
  router.add_immediate(
      "/drop", http::verb::post,
      [&handlers](web::Request& request) {
        handlers.start(request);
        return web::Response::text(200, "dropped " + request.target);
      },
      {}, web::RequestBody::Discard);
  return std::make_unique<web::Service>(std::move(router), *web::CorsPolicy::create({}));
}

// A request from the peer.
std::string request(std::string_view method, std::string_view target, std::string_view fields = "",
                    std::string_view body = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(fields) + "\r\n" + std::string(body);
}

std::string sized(std::string_view method, std::string_view target, const std::string& body,
                  std::string_view fields = "") {
  return request(method, target,
                 "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(fields), body);
}

constexpr std::string_view vary =
    "vary: origin, access-control-request-method, access-control-request-headers\r\n";

constexpr std::string_view plain_text = "text/plain; charset=utf-8";

// A reply as the session writes it, its "date" value written as <date>; no "content-type" when `type` is
// empty.
std::string reply(std::string_view status, std::string_view body, bool close = false,
                  std::string_view type = plain_text) {
  std::string out = "HTTP/1.1 " + std::string(status) + "\r\n";
  if (!type.empty()) {
    out += "content-type: " + std::string(type) + "\r\n";
  }
  out += vary;
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  if (close) {
    out += "connection: close\r\n";
  }
  return out + "date: <date>\r\n\r\n" + std::string(body);
}

std::string refusal(std::string_view status) {
  return reply(status, "", true, "");
}

// Replaces every "date" value (also a cut one) with <date>.
std::string without_dates(std::string text) {
  constexpr std::string_view field = "\r\ndate: ";
  for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    const std::size_t from = at + field.size();
    const std::size_t to = text.find("\r\n", from);
    text.replace(from, to == std::string::npos ? std::string::npos : to - from, "<date>");
  }
  return text;
}

// How the session left the socket.
enum class Ending {
  open,      // it returned, the socket still open (its owner closes it)
  lingered,  // it shut its sending side, read until the peer's end, then closed
  closed,    // it closed without lingering
};

struct Conversation {
  const char* name;
  std::string script;      // what the peer sends, all of it at once
  std::size_t segment;     // how much of it arrives at a time
  std::string replies;     // what the session writes when nothing fails
  Ending ending;           // and how it then leaves the socket
  std::size_t budget = 0;  // of the service's body budget (0: none)
};

struct Outcome {
  bool ended = false;  // the session's coroutine completed
  bool quiet = false;  // and nothing was left running on the event loop
  std::exception_ptr failure;
  std::string written;  // dates as <date>
  std::size_t operations = 0;
  std::string misuse;
  std::vector<std::string> reports;
  std::map<std::string, int> started;
  std::map<std::string, std::size_t> bodies;
  int running = 0;  // handlers still running when the session ended
  Ending ending = Ending::open;
  bool written_after_peer_close = false;  // a reply waited for the peer to leave
};

// Serves the conversation on a fresh event loop. The peer sends its script and waits; it closes when the
// session waits for it and nothing else is left to run. No time passes: a session that would wait for a
// timer does not end.
Outcome converse(const Conversation& c, FaultPlan plan) {
  Outcome out;
  Handlers handlers;
  const auto service = test_service(handlers);
  net::io_context io;
  FaultSocket socket(io.get_executor(), c.script, c.segment, plan);
  boost::beast::flat_buffer buffer;
  web::session::Watch watch(io.get_executor());
  std::optional<web::BodyBudget> budget;
  if (c.budget > 0) {
    budget.emplace(c.budget);
  }
  const web::FaultReport report = [&out](std::string_view text) { out.reports.emplace_back(text); };
  net::co_spawn(io, web::serve_http1(socket, buffer, *service, report, budget ? &*budget : nullptr, watch),
                [&](std::exception_ptr failure) {
                  out.ended = true;
                  out.failure = failure;
                  out.running = handlers.running;
                });
  for (int round = 0; round < 3 && !out.ended; ++round) {
    io.restart();
    io.poll();
    if (!out.ended && !socket.peer_close()) {
      break;
    }
  }
  io.restart();
  io.poll();
  out.quiet = out.ended && io.stopped();
  const FaultSocket::Record& record = socket.record();
  out.written = without_dates(record.written);
  out.operations = record.operations;
  out.misuse = record.misuse;
  if (record.closed) {
    out.ending = record.shut_down && record.drained ? Ending::lingered : Ending::closed;
  }
  out.written_after_peer_close =
      record.written_at_peer_close && *record.written_at_peer_close != record.written.size();
  out.started = handlers.started;
  out.bodies = handlers.bodies;
  return out;
}

// What must hold whatever fails.
void expect_sound(const Outcome& got, const Outcome& clean, const std::string& where) {
  EXPECT_TRUE(got.ended) << where;
  EXPECT_TRUE(got.quiet) << where;
  EXPECT_FALSE(got.failure) << where;
  EXPECT_EQ(got.running, 0) << where;
  EXPECT_FALSE(got.written_after_peer_close) << where;
  EXPECT_EQ(got.misuse, "") << where;
  EXPECT_EQ(got.reports, std::vector<std::string>()) << where;
  for (const auto& [target, count] : got.started) {
    EXPECT_EQ(count, 1) << where << ": handler of " << target;
  }
  // A handler runs only on a whole request: its body as the clean run read it.
  for (const auto& [target, size] : got.bodies) {
    const auto clean_body = clean.bodies.find(target);
    ASSERT_NE(clean_body, clean.bodies.end()) << where << ": handler of " << target;
    EXPECT_EQ(size, clean_body->second) << where << ": body of " << target;
  }
  ASSERT_LE(got.written.size(), clean.written.size()) << where << "\n" << got.written;
  EXPECT_EQ(got.written, clean.written.substr(0, got.written.size())) << where;
  if (got.written == clean.written && clean.ending == Ending::lingered) {
    // A reply that ends the connection is followed by the linger, whatever the linger meets.
    EXPECT_EQ(got.ending, Ending::lingered) << where;
  }
}

std::vector<Conversation> conversations() {
  const std::string body = pattern(3000);
  const std::string big_head = "X-Filler: " + std::string(17 * 1024, 'f') + "\r\n";
  const std::string over_limit = pattern(web::max_body_size + 1000);
  const std::string too_large =
      reply("413 Content Too Large", "Failed to buffer the request body: length limit exceeded", true);
  return {
      {"sized body", sized("POST", "/body?1", body) + request("GET", "/now?2"), 512,
       reply("200 OK", "intact 3000") + reply("200 OK", "now /now?2"), Ending::open},
      {"chunked body",
       request("POST", "/body?1", "Transfer-Encoding: chunked\r\n", chunked(body, 700)) +
           request("GET", "/now?2"),
       512, reply("200 OK", "intact 3000") + reply("200 OK", "now /now?2"), Ending::open},
      {"pipelined",
       request("GET", "/wait?1") + request("GET", "/now?2") +
           request("GET", "/wait?3", "Connection: close\r\n"),
       48,
       reply("200 OK", "waited /wait?1") + reply("200 OK", "now /now?2") +
           reply("200 OK", "waited /wait?3", true),
       Ending::lingered},
      {"100-continue", sized("POST", "/body?1", body, "Expect: 100-continue\r\n"), 512,
       "HTTP/1.1 100 Continue\r\n\r\n" + reply("200 OK", "intact 3000"), Ending::open},
      {"raced handler", request("GET", "/race?1") + request("GET", "/now?2"), 16,
       reply("200 OK", "raced /race?1") + reply("200 OK", "now /now?2"), Ending::open},
      {"dropped body", sized("POST", "/drop?1", pattern(40000)) + request("GET", "/now?2"), 16 * 1024,
       reply("200 OK", "dropped /drop?1") + reply("200 OK", "now /now?2"), Ending::open},
      {"replies without a handler",
       request("GET", "/missing?1") + request("OPTIONS", "/now?2") +
           "GET /now?3 HTTP/1.1\r\nHost: elsewhere.example\r\n\r\n" + request("GET", "/now?4"),
       32,
       reply("404 Not Found", "", false, "") +
           "HTTP/1.1 200 OK\r\naccess-control-allow-methods: GET,POST\r\naccess-control-allow-headers: "
           "*,authorization\r\n" +
           std::string(vary) + "content-length: 0\r\ndate: <date>\r\n\r\n" +
           reply("403 Forbidden", R"({"error":"Host not allowed"})", false, "application/json") +
           reply("200 OK", "now /now?4"),
       Ending::open},
      {"body left unread", sized("POST", "/missing", pattern(5000)), 1024, refusal("404 Not Found"),
       Ending::lingered},
      {"bad head", request("GET", "/now", "no colon here\r\n") + request("GET", "/now?2"), 16,
       refusal("400 Bad Request"), Ending::lingered},
      {"over-long head", request("GET", "/now", big_head) + request("GET", "/now?2"), 4096,
       refusal("431 Request Header Fields Too Large"), Ending::lingered},
      {"declared body over the limit", request("POST", "/body", "Content-Length: 3000000\r\n", body), 1024,
       too_large, Ending::lingered},
      {"chunked body over the limit",
       request("POST", "/body", "Transfer-Encoding: chunked\r\n", chunked(over_limit, 64 * 1024)), 64 * 1024,
       too_large, Ending::lingered},
      {"body over the budget",
       request("POST", "/body", "Transfer-Encoding: chunked\r\n", chunked(pattern(100000), 10000)), 8192,
       refusal("503 Service Unavailable"), Ending::lingered, 64 * 1024},
  };
}

TEST(FaultHttp1Session, EveryOperationFails) {
  for (const Conversation& c : conversations()) {
    const Outcome clean = converse(c, FaultPlan{});
    expect_sound(clean, clean, c.name);
    ASSERT_EQ(clean.written, c.replies) << c.name;
    ASSERT_EQ(clean.ending, c.ending) << c.name;
    ASSERT_GT(clean.operations, 2u) << c.name;

    for (const Fault fault : test_support::kAllFaults) {
      for (std::size_t n = 1; n <= clean.operations + 1; ++n) {
        const Outcome got = converse(c, FaultPlan{n, fault});
        const std::string where = std::string(c.name) + ", " + test_support::fault_name(fault) +
                                  " at operation " + std::to_string(n);
        expect_sound(got, clean, where);
        if (n > got.operations || fault == Fault::ShortCount) {
          // A partial read or write is carried on from where it stopped.
          EXPECT_EQ(got.written, clean.written) << where;
        }
      }
    }
  }
}

}  // namespace
