// The request pipeline without sockets: CORS policy, router replies, route guards, handlers.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/cors.hpp"
#include "lib/web/router.hpp"
#include "lib/web/service.hpp"
#include "tessamoor/settings.hpp"

namespace {

namespace http = boost::beast::http;

// Both origins are accepted by the CORS policy, but the guard on /request lets only the first one
// through. A 403 for the second therefore comes from the guard and not from the policy.
constexpr std::array<std::string_view, 2> test_origins = {"https://editor.example.com",
                                                          "https://partner.example.dev"};
// Compared as a whole value, so the order of the names and the spacing matter.
constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";

// The result of `create` is dereferenced unchecked, so both entries of `test_origins` must stay
// origins that `create` accepts.
web::CorsPolicy test_policy() {
  return *web::CorsPolicy::create(test_origins);
}

// The host is set twice, as a header and in the request's own fields, and a test that changes one
// must change the other. Without `origin` the request has no origin header at all.
web::Request make_request(http::verb method, std::string path, std::optional<std::string> origin = {}) {
  web::Request request;
  request.method = method;
  request.method_text = std::string(http::to_string(method));
  // `target` takes its copy before `path` is moved from; the other way round it would copy a
  // moved-from string.
  request.target = path;
  request.path = std::move(path);
  request.headers.set("host", "127.0.0.1:63368");
  request.has_host = true;
  request.host = "127.0.0.1:63368";
  request.host_header_count = 1;
  if (origin) {
    request.headers.set("origin", *origin);
  }
  return request;
}

// Routes shaped like the service's: a GET route, a guarded POST route and a plain POST route. The handlers
// record that they ran.
struct Fixture {
  // Must stay declared above `service`: members are initialised in declaration order, and the
  // router's handlers capture this pointer. Each handler holds its own share of the vector, so a
  // test can read it through `ran` at any time.
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();
  web::Service service{make_router(ran), test_policy()};

  // Static, because it runs while the fixture is still being built; it gets what it needs as its
  // argument.
  static web::Router make_router(std::shared_ptr<std::vector<std::string>> ran) {
    web::Router router;
    router.add("/echo", http::verb::get, [ran](web::Request&) -> boost::asio::awaitable<web::Response> {
      ran->push_back("echo");
      co_return web::Response::json(200, R"({"version":"test"})");
    });
    router.add(
        "/request", http::verb::post,
        [ran](web::Request& request) -> boost::asio::awaitable<web::Response> {
          ran->push_back("request:" + request.body);
          co_return web::Response::json(200, "{}");
        },
        [](const web::Request& head) -> std::optional<web::Response> {
          // Only an origin that is present and differs from the first test origin is refused. A
          // request without the header passes, and nullopt means that the guard has no objection.
          const auto origin = head.headers.find("origin");
          if (origin != head.headers.end() && origin->value() != test_origins[0]) {
            return web::Response::json(403, R"({"error":"Origin not allowed"})");
          }
          return std::nullopt;
        });
    router.add_immediate("/progress", http::verb::post, [ran](web::Request&) {
      ran->push_back("progress");
      return web::Response::json(200, "{}");
    });
    // Throws before it records anything, so a call to this route never shows up in `ran`.
    router.add_immediate("/fail", http::verb::post,
                         [](web::Request&) -> web::Response { throw std::runtime_error("handler fault"); });
    return router;
  }

  // Runs one request to its end on an event loop of its own. `run` returns once the coroutine has
  // finished, so `get` does not block, and the referenced request outlives the coroutine. An
  // exception that left the coroutine would be rethrown by `get`.
  web::Response handle(web::Request& request) {
    boost::asio::io_context io;
    std::future<web::Response> result =
        boost::asio::co_spawn(io, service.handle(request), boost::asio::use_future);
    io.run();
    return result.get();
  }
};

TEST(CorsPolicy, AllowOriginOnlyForExactMatch) {
  const web::CorsPolicy policy = test_policy();
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // The match is on the exact text: another letter case, a trailing slash or a spelled-out default
  // port each make a different origin, although a browser would treat some of them as the same
  // site.
  const std::vector<Case> cases = {
      {std::string(test_origins[0]), true},
      {std::string(test_origins[1]), true},
      {"https://Editor.example.com", false},
      {"https://editor.example.com/", false},
      {"https://editor.example.com:443", false},
      {"null", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    web::Response reply = web::Response::json(200, "{}");
    policy.decorate(make_request(http::verb::get, "/echo", c.origin), reply);
    // Expected for refused origins too: the reply depends on the origin either way, and a cache
    // that did not know it could hand one site's reply to another.
    EXPECT_EQ(reply.headers["vary"], vary);
    if (c.allowed) {
      EXPECT_EQ(reply.headers["access-control-allow-origin"], *c.origin);
    } else {
      EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
    }
  }
}

TEST(CorsPolicy, RefusesOriginsThatAreNotHeaderValues) {
  const std::vector<std::string> bad = {"https://a\r\nx-injected: 1", "https://caf\xc3\xa9.example", "",
                                        " https://a", std::string("https://a\0b", 11)};
  for (const std::string& origin : bad) {
    // The bad origin comes second, after a good one, so `create` has to look past the first entry.
    const std::array<std::string_view, 2> origins = {test_origins[0], origin};
    const auto policy = web::CorsPolicy::create(origins);
    ASSERT_TRUE(policy.has_error()) << origin;
    EXPECT_NE(policy.error().find("not a valid header value"), std::string::npos);
  }
  // The configured list has to pass as well, so an unusable entry in the settings fails here.
  EXPECT_TRUE(web::CorsPolicy::create(tessamoor::settings::allowed_origins).has_value());
}

// A reply from `screen` means that the request is answered without a handler; nullopt means that
// it may go on to one. The paths cover a POST route, a GET route, a path without a route and "*",
// the target that asks about the server as a whole.
TEST(Service, PreflightOnAnyPathNeverReachesAHandler) {
  Fixture f;
  for (const char* path : {"/request", "/echo", "/no-such-path", "*"}) {
    SCOPED_TRACE(path);
    web::Request request = make_request(http::verb::options, path, std::string(test_origins[1]));
    request.headers.set("access-control-request-method", "POST");
    const std::optional<web::Response> reply = f.service.screen(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
    EXPECT_EQ(reply->body, "");
    // The same list is expected for each path, even for /echo, which has no POST route, and for a
    // path with no route.
    EXPECT_EQ(reply->headers["access-control-allow-methods"], "GET,POST");
    EXPECT_EQ(reply->headers["access-control-allow-headers"], "*,authorization");
    EXPECT_EQ(reply->headers["access-control-allow-origin"], test_origins[1]);
    EXPECT_EQ(reply->headers["vary"], vary);
    for (const char* absent : {"access-control-allow-credentials", "access-control-max-age",
                               "access-control-allow-private-network", "access-control-expose-headers"}) {
      EXPECT_EQ(reply->headers.count(absent), 0u) << absent;
    }
  }
  // A preflight without origin or requested method is answered the same way, without allow-origin.
  const std::optional<web::Response> bare = f.service.screen(make_request(http::verb::options, "/x"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 200u);
  EXPECT_EQ(bare->headers.count("access-control-allow-origin"), 0u);
  // `screen` alone must not start a handler; the vector is shared by all the requests above.
  EXPECT_TRUE(f.ran->empty());
}

TEST(Service, RouterRepliesCarryTheCorsHeaders) {
  Fixture f;
  struct Case {
    http::verb method;
    const char* path;
    unsigned status;
    const char* allow;  // expected "allow" header, or null when absent
  };
  // A path that has a route under another method gives 405 with the methods it does take, and a
  // GET route also counts as HEAD. Paths match exactly, so "/echo/" and "/ECHO" are 404, not 405.
  const std::vector<Case> cases = {
      {http::verb::get, "/request", 405, "POST"},       {http::verb::post, "/echo", 405, "GET,HEAD"},
      {http::verb::delete_, "/progress", 405, "POST"},  {http::verb::unknown, "/echo", 405, "GET,HEAD"},
      {http::verb::get, "/nothing-here", 404, nullptr}, {http::verb::get, "/echo/", 404, nullptr},
      {http::verb::get, "/ECHO", 404, nullptr},         {http::verb::post, "/", 404, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<web::Response> reply =
        f.service.screen(make_request(c.method, c.path, std::string(test_origins[0])));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(reply->headers["access-control-allow-origin"], test_origins[0]);
    EXPECT_EQ(reply->headers["vary"], vary);
    if (c.allow != nullptr) {
      EXPECT_EQ(reply->headers["allow"], c.allow);
    } else {
      EXPECT_EQ(reply->headers.count("allow"), 0u);
    }
  }
  EXPECT_TRUE(f.ran->empty());
}

TEST(Service, HostCheckComesBeforeEverythingElse) {
  Fixture f;
  // Without the host check these three would part ways: OPTIONS is a preflight answered with 200,
  // GET /echo goes on to its handler, and POST /echo is a 405. The same 403 for all of them shows
  // that the check comes first.
  for (http::verb method : {http::verb::options, http::verb::get, http::verb::post}) {
    web::Request request = make_request(method, "/echo", std::string(test_origins[0]));
    // Both copies of the host change together, so the outcome does not depend on which one the
    // check reads.
    request.host = "evil.example:63368";
    request.headers.set("host", request.host);
    const std::optional<web::Response> reply = f.service.screen(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403u);
    EXPECT_EQ(reply->body, R"({"error":"Host not allowed"})");
    EXPECT_EQ(reply->headers["content-type"], "application/json");
    // A refusal carries the CORS headers as well; without them a browser would hide the status and
    // body from the calling page.
    EXPECT_EQ(reply->headers["access-control-allow-origin"], test_origins[0]);
    EXPECT_EQ(reply->headers["vary"], vary);
  }
}

TEST(Service, GuardRefusesBeforeTheHandler) {
  Fixture f;
  // Uses the second origin, which the CORS policy allows, so the 403 can only come from the
  // route's guard.
  const std::optional<web::Response> refused =
      f.service.screen(make_request(http::verb::post, "/request", std::string(test_origins[1])));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, R"({"error":"Origin not allowed"})");
  EXPECT_EQ(refused->headers["access-control-allow-origin"], test_origins[1]);
  EXPECT_EQ(refused->headers["vary"], vary);

  // No reply means that the request passed. The guard accepts the first origin, and below also a
  // request that names none.
  EXPECT_FALSE(f.service.screen(make_request(http::verb::post, "/request", std::string(test_origins[0]))));
  EXPECT_FALSE(f.service.screen(make_request(http::verb::post, "/request")));
  // The guard belongs to its route only.
  EXPECT_FALSE(f.service.screen(make_request(http::verb::post, "/progress", "https://evil.example")));
  // Requests that pass the screening have not run their handlers either; that is left to `handle`
  // or `handle_now`.
  EXPECT_TRUE(f.ran->empty());
}

TEST(Service, HandlerReplyGetsTheCorsHeaders) {
  Fixture f;
  web::Request post = make_request(http::verb::post, "/request", std::string(test_origins[0]));
  post.body = "payload";
  const web::Response reply = f.handle(post);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers["access-control-allow-origin"], test_origins[0]);
  EXPECT_EQ(reply.headers["vary"], vary);
  // One entry proves that the handler ran exactly once, and its text that the body reached it
  // unchanged.
  ASSERT_EQ(f.ran->size(), 1u);
  EXPECT_EQ(f.ran->front(), "request:payload");
}

TEST(Service, HeadRunsTheGetHandler) {
  Fixture f;
  web::Request head = make_request(http::verb::head, "/echo");
  // There is no HEAD route here; the GET route on the path stands in, so the screening neither
  // refuses nor answers it.
  ASSERT_FALSE(f.service.screen(head));
  const web::Response reply = f.handle(head);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers["content-type"], "application/json");
  // The body stays: the connection sends its length and leaves it out.
  EXPECT_EQ(reply.body, R"({"version":"test"})");
  EXPECT_EQ(*f.ran, std::vector<std::string>{"echo"});
}

// A route that answers at once is served by `handle_now` without a coroutine; a waiting route is left to
// `handle`, untouched. Either way the reply carries the CORS headers, and a fault becomes 500.
TEST(Service, HandleNowAnswersOnlyRoutesThatDoNotWait) {
  Fixture f;
  web::Request progress = make_request(http::verb::post, "/progress", std::string(test_origins[1]));
  const std::optional<web::Response> now = f.service.handle_now(progress);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, 200u);
  EXPECT_EQ(now->headers["access-control-allow-origin"], test_origins[1]);
  EXPECT_EQ(now->headers["vary"], vary);

  web::Request waiting = make_request(http::verb::post, "/request", std::string(test_origins[0]));
  // nullopt here says "use `handle`", not that the request failed.
  EXPECT_FALSE(f.service.handle_now(waiting));
  EXPECT_EQ(*f.ran, std::vector<std::string>{"progress"}) << "the waiting handler must not run";

  web::Request failing = make_request(http::verb::post, "/fail");
  // The handler's exception must not escape `handle_now`; it comes back as an ordinary reply, with
  // the CORS headers on it.
  const std::optional<web::Response> fault = f.service.handle_now(failing);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500u);
  EXPECT_EQ(fault->headers["vary"], vary);

  // The coroutine path serves an immediate route the same way (the HTTP/2 connection uses it).
  web::Request again = make_request(http::verb::post, "/progress");
  EXPECT_EQ(f.handle(again).status, 200u);
  // The two entries are the /progress calls, one through `handle_now` and one through `handle`.
  // /request was not run, and /fail throws without recording.
  EXPECT_EQ(f.ran->size(), 2u);
}

// Each handler answers with a status of its own (201, 202, 203), so the status alone tells which
// registration was chosen.
TEST(Router, FirstRegisteredRouteWins) {
  web::Router router;
  router.add("/a", http::verb::post, [](web::Request&) -> boost::asio::awaitable<web::Response> {
    co_return web::Response::empty(201);
  });
  router.add("/a", http::verb::post, [](web::Request&) -> boost::asio::awaitable<web::Response> {
    co_return web::Response::empty(202);
  });
  router.add("/a", http::verb::get, [](web::Request&) -> boost::asio::awaitable<web::Response> {
    co_return web::Response::empty(203);
  });
  web::Request put = make_request(http::verb::put, "/a");
  auto refused = router.find(put);
  ASSERT_TRUE(std::holds_alternative<web::Response>(refused));
  // Methods are listed in the order of registration, with the doubled POST named once and HEAD
  // added after GET.
  EXPECT_EQ(std::get<web::Response>(refused).headers["allow"], "POST,GET,HEAD");

  web::Request post = make_request(http::verb::post, "/a");
  auto found = router.find(post);
  // `find` gives either a route or a ready refusal, so the alternative has to be checked before
  // `std::get`, which throws on the wrong one.
  ASSERT_TRUE(std::holds_alternative<const web::Route*>(found));
  boost::asio::io_context io;
  // The handler is called directly, without the service around it. Its coroutine does not start
  // until `run`, so `post` and `io` must live until then.
  auto status =
      boost::asio::co_spawn(io, std::get<const web::Route*>(found)->handler(post), boost::asio::use_future);
  io.run();
  EXPECT_EQ(status.get().status, 201u);
}

TEST(Messages, ContentTypes) {
  EXPECT_EQ(web::Response::json(200, "{}").headers["content-type"], "application/json");
  const web::Response text = web::Response::text(413, "x");
  EXPECT_EQ(text.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(text.status, 413u);
  const web::Response empty = web::Response::empty(404);
  // No header at all is expected, so an empty reply does not claim a content type either.
  EXPECT_TRUE(empty.headers.begin() == empty.headers.end());
  EXPECT_EQ(empty.body, "");
}

}  // namespace
