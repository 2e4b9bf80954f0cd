// The handlers against a real registry, with the log written to a pipe; and the routes with their extractor.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "src/actions/echo.hpp"
#include "src/actions/progress.hpp"
#include "src/model/app_state.hpp"
#include "src/server/routes.hpp"
#include "tessamoor/settings.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loop.hpp"

namespace {

using portwick::model::AppState;
using portwick::model::ProgressRequestBody;

using test_support::LogCapture;

// One registry entry and the exact JSON expected for it; a total without a value must come out as
// null.
struct ProgressCase {
  const char* name;
  std::optional<std::uint64_t> total;
  std::uint64_t bytes;
  std::string json;
};

TEST(CheckProgressTest, DerivesTheStatusFromTheEntry) {
  const LogCapture log;
  // Equality of the two counts decides first: 0 of 0 is Complete, although zero bytes otherwise
  // mean Queued. Everything else is Active, even 150 of 100. The largest pair differs by one and
  // would round to the same double, so it passes only if both comparison and output stay in 64-bit
  // integers.
  const ProgressCase cases[] = {
      {"start record", std::nullopt, 0, R"({"total":null,"downloaded":0,"status":"Queued"})"},
      {"total known, nothing moved", 100, 0, R"({"total":100,"downloaded":0,"status":"Queued"})"},
      {"0 of 0", 0, 0, R"({"total":0,"downloaded":0,"status":"Complete"})"},
      {"all of it", 1048576, 1048576, R"({"total":1048576,"downloaded":1048576,"status":"Complete"})"},
      {"half of it", 1048576, 524288, R"({"total":1048576,"downloaded":524288,"status":"Active"})"},
      {"no total", std::nullopt, 10, R"({"total":null,"downloaded":10,"status":"Active"})"},
      {"bytes above total", 100, 150, R"({"total":100,"downloaded":150,"status":"Active"})"},
      {"largest counts", 18446744073709551615u, 18446744073709551614u,
       R"({"total":18446744073709551615,"downloaded":18446744073709551614,"status":"Active"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case keeps the entry "t" of one case from reaching the next.
    auto state = std::make_shared<AppState>();
    ASSERT_TRUE(state->registry.set("t", c.bytes, c.total).has_value());
    // Counted after the entry is set, so that only what the handler emits can change the number.
    const auto before = log.queued();
    web::Response reply = portwick::actions::check_progress(state, ProgressRequestBody{"t"});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.headers[web::http::field::content_type], "application/json");
    EXPECT_EQ(reply.body, c.json);
    EXPECT_EQ(log.queued(), before) << "a found entry logs nothing";
  }
}

// Near misses of "ABC" must not match: the look-up respects case and trailing spaces. A miss is
// still a 200, with null counts and the status Unknown, so the log line is what names the
// identifier.
TEST(CheckProgressTest, UnknownIdentifierLogsWhichOne) {
  LogCapture log;
  auto state = std::make_shared<AppState>();
  ASSERT_TRUE(state->registry.set("ABC", 5, 10).has_value());
  for (const char* id : {"abc", "ABC ", ""}) {
    SCOPED_TRACE(id);
    web::Response reply = portwick::actions::check_progress(state, ProgressRequestBody{id});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"total":null,"downloaded":null,"status":"Unknown"})");
    // Writing lags behind emitting, hence the wait. Taking one line per round also leaves the next
    // round to meet its own line first.
    auto line = log.next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line,
              "ERROR portwick::actions: Progress state for: " + std::string(id) + " could not be found.");
  }
  // The exact identifier still finds its entry.
  EXPECT_EQ(portwick::actions::check_progress(state, ProgressRequestBody{"ABC"}).body,
            R"({"total":10,"downloaded":5,"status":"Active"})");
}

TEST(CheckProgressTest, FailingRegistryReadsUnknown) {
  LogCapture log;
  auto state = std::make_shared<AppState>();
  // The entry exists, so Unknown below can come only from the failing registry. The reply equals
  // that for a missing entry; the log line alone tells the two apart.
  ASSERT_TRUE(state->registry.set("abc", 1, 2).has_value());
  state->registry.poison_for_testing();
  web::Response reply = portwick::actions::check_progress(state, ProgressRequestBody{"abc"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"total":null,"downloaded":null,"status":"Unknown"})");
  auto line = log.next_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "ERROR portwick::actions: Failed to get progress: abc, Failed to get progress: "
            "poisoned lock: another task failed inside");
}

TEST(EchoTest, AnswersTheVersion) {
  web::Response reply = portwick::actions::echo(std::make_shared<AppState>());
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.headers[web::http::field::content_type], "application/json");
  // Built from the settings constant, so a new version number needs no change here.
  EXPECT_EQ(reply.body, R"({"version":")" + std::string(tessamoor::settings::version) + R"("})");
}

// Runs the handler of the route that serves `request`, as the connection would after reading the body.
web::Response call(const web::Router& router, web::Request request) {
  // The variant holds either a finished response, which is returned with no guard or handler run,
  // or a pointer to the matching route.
  auto found = router.find(request);
  if (auto* own = std::get_if<web::Response>(&found)) {
    return *own;
  }
  const web::Route* route = std::get<const web::Route*>(found);
  // A guard that returns a response ends the call before the handler sees the request; an empty
  // result lets it through. The origin test below depends on this order.
  if (route->guard) {
    if (auto refusal = route->guard(request)) {
      return *refusal;
    }
  }
  // A route with an immediate function is answered without a loop, and its handler is not touched.
  if (route->immediate) {
    return route->immediate(request);
  }
  test_support::Loop loop;
  auto& io = loop.io;
  // The lambda and the request are used by reference, which holds because the loop runs to its end
  // before this function returns.
  auto reply = boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<web::Response> { co_return co_await route->handler(request); },
      boost::asio::use_future);
  // The loop has to run first: this thread is the one that drives it, so calling get() earlier
  // would block for good. get() also rethrows what the handler threw.
  io.run();
  return reply.get();
}

// Without a content type the header is left out altogether. Target and path receive the same text,
// so a path given here should carry no query.
web::Request make_request(web::http::verb method, std::string path,
                          std::optional<std::string> content_type = {}, std::string body = {}) {
  web::Request r;
  r.method = method;
  r.method_text = std::string(web::http::to_string(method));
  r.target = r.path = std::move(path);
  if (content_type) {
    r.headers.set(web::http::field::content_type, *content_type);
  }
  r.body = std::move(body);
  return r;
}

TEST(RoutesTest, ExtractorRunsBeforeTheHandler) {
  const LogCapture log;
  using web::http::verb;
  auto state = std::make_shared<AppState>();
  // With no bytes and no total, this entry makes the good /progress case read Queued, and being
  // found it logs nothing.
  ASSERT_TRUE(state->registry.set("x", 0, std::nullopt).has_value());
  const web::Router router = portwick::server::make_router(state);

  struct RouteCase {
    const char* name;
    web::Request request;
    unsigned status;
    // Only the beginning is compared, as the parse errors go on with details after the colon.
    std::string body_begin;
  };
  // Each refusal stops at a different step. A good body sent as text/plain gives 415; "{" is
  // broken JSON and gives 400; "{}" parses but lacks the id and gives 422. The /request case with
  // missing fields also has no credential, yet expects 422 and not 401, so the body is checked
  // before the authorization.
  const RouteCase cases[] = {
      {"echo", make_request(verb::get, "/echo"), 200,
       R"({"version":")" + std::string(tessamoor::settings::version) + R"("})"},
      {"progress", make_request(verb::post, "/progress", "application/json", R"({"id":"x"})"), 200,
       R"({"total":null,"downloaded":0,"status":"Queued"})"},
      {"progress as text/plain", make_request(verb::post, "/progress", "text/plain", R"({"id":"x"})"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"progress not JSON", make_request(verb::post, "/progress", "application/json", "{"), 400,
       "Failed to parse the request body as JSON: "},
      {"progress without id", make_request(verb::post, "/progress", "application/json", "{}"), 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"request with a bad body", make_request(verb::post, "/request", "application/json", R"({"id":"a"})"),
       422, "Failed to deserialize the JSON body into the target type: "},
      {"request with a valid body but no credential",
       make_request(verb::post, "/request", "application/json",
                    R"({"id":"a","url":"u","body":"","path":"p","action":1})"),
       401, R"({"error":"Missing or invalid authorization header"})"},
  };
  const auto before = log.queued();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::Response reply = call(router, c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.body_begin)) << reply.body;
  }
  EXPECT_EQ(log.queued(), before) << "refused bodies and found entries log nothing";
}

TEST(RoutesTest, RequestRefusesOtherOrigins) {
  using web::http::verb;
  const web::Router router = portwick::server::make_router(std::make_shared<AppState>());
  const std::string body = R"({"id":"a","url":"u","body":"","path":"p","action":1})";

  // This request has a valid body but no credential: 403 instead of 401 shows that the origin is
  // refused before the authorization is looked at.
  auto foreign = make_request(verb::post, "/request", "application/json", body);
  foreign.headers.insert(web::http::field::origin, "https://evil.example");
  web::Response refused = call(router, foreign);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Origin not allowed"})");

  // The content type and the body are both wrong as well, so a check of either before the origin
  // would give 415 or 400 instead of 403.
  auto null_origin = make_request(verb::post, "/request", "text/plain", "not even JSON");
  null_origin.headers.insert(web::http::field::origin, "null");
  EXPECT_EQ(call(router, null_origin).status, 403u) << "the origin is checked before the body";

  // With no credential sent, 401 is the sign that the origin check was passed.
  auto allowed = make_request(verb::post, "/request", "application/json", body);
  allowed.headers.insert(web::http::field::origin, "https://editor.vestrel.com");
  EXPECT_EQ(call(router, allowed).status, 401u) << "an allowed origin goes on to the authorization check";

  // The registry is empty, but an unknown identifier is still a 200, so the status depends on the
  // origin alone.
  auto progress = make_request(verb::post, "/progress", "application/json", R"({"id":"a"})");
  progress.headers.insert(web::http::field::origin, "https://evil.example");
  EXPECT_EQ(call(router, progress).status, 200u) << "only /request checks the origin";
}

}  // namespace
