// Transfers started asynchronously against a real registry: the line that bounds what the ones not yet ended
// keep, and a full line serving the request the one-call way.
#include "src/actions/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "src/model/app_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loop.hpp"

namespace {

namespace net = boost::asio;
namespace model = portwick::model;

constexpr std::string_view kRefused = "Downloads are only allowed if they originate from vestrel";

struct Answer {
  unsigned status;
  bool applied;  // "preference-applied: respond-async"
  std::string body;
};

// Waits (bounded) until the transfer under `id` has an outcome other than queued and running.
net::awaitable<model::Phase> ended(const model::AppState& state, std::string_view id) {
  net::steady_timer pause(co_await net::this_coro::executor);
  for (int i = 0; i < 500; ++i) {
    const auto seen = state.registry.look(id);
    if (seen && *seen &&
        ((*seen)->outcome.phase == model::Phase::failed ||
         (*seen)->outcome.phase == model::Phase::succeeded)) {
      co_return (*seen)->outcome.phase;
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(net::use_awaitable);
  }
  co_return model::Phase::none;
}

TEST(AsyncLine, AFullLineServesTheRequestInItsCallAndEndedTransfersGiveTheirRoomBack) {
  test_support::LogCapture log;
  // Room for two ordinary transfers (each takes at least 64 KiB), and one turn, which the test holds so
  // that every asynchronous transfer waits.
  const auto state =
      std::make_shared<model::AppState>(model::ProgressRegistry::default_budget, 1, 2 * 64 * 1024);
  web::http::fields headers;
  headers.set(web::http::field::authorization, "Bearer t");
  headers.set("prefer", "respond-async");
  // A source outside the maker's domains: a transfer that runs fails at once, with a known text.
  const auto body = [](std::string id) {
    return model::RequestBody{std::move(id), "https://elsewhere.example/f", "", "/nonexistent/f", 1};
  };

  std::vector<Answer> answers;
  model::Phase cancelled_a = model::Phase::none;
  model::Phase later_d = model::Phase::none;
  test_support::Loop loop;
  auto& io = loop.io;
  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        auto turn = co_await state->turns.take();
        for (const char* id : {"a", "b", "c"}) {
          const web::Response reply = co_await portwick::actions::request(state, headers, body(id));
          answers.push_back(
              {reply.status, reply.headers["preference-applied"] == "respond-async", reply.body});
        }
        EXPECT_EQ(state->cancels.cancel("a"), 1u);
        cancelled_a = co_await ended(*state, "a");
        // The room "a" held is back: a new transfer is started the asynchronous way again.
        const web::Response reply = co_await portwick::actions::request(state, headers, body("d"));
        answers.push_back({reply.status, reply.headers["preference-applied"] == "respond-async", reply.body});
        EXPECT_EQ(state->cancels.cancel("b"), 1u);
        turn = {};
        later_d = co_await ended(*state, "d");
      },
      [](const std::exception_ptr& failure) { EXPECT_FALSE(failure); });
  io.run();

  ASSERT_EQ(answers.size(), 4u);
  for (const std::size_t started : {0, 1, 3}) {
    EXPECT_EQ(answers[started].status, 202u) << started;
    EXPECT_TRUE(answers[started].applied) << started;
  }
  // The third found the line full: served in the call, which ran (and failed) before the reply.
  EXPECT_EQ(answers[2].status, 417u);
  EXPECT_FALSE(answers[2].applied);
  EXPECT_EQ(answers[2].body, R"({"error":")" + std::string(kRefused) + R"("})");

  EXPECT_EQ(cancelled_a, model::Phase::failed);
  EXPECT_EQ(later_d, model::Phase::failed);
  const auto d = state->registry.look("d");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->outcome.error, kRefused);
  const auto c = state->registry.look("c");
  ASSERT_TRUE(c);
  EXPECT_TRUE(!*c || (*c)->outcome.phase == model::Phase::none)
      << "a request served in its call has no outcome";

  const auto lines = log.take("portwick::actions");
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "INFO portwick::actions: Asynchronous transfers hold their whole budget: served in the call "
                "payload.id=c"),
      lines.end())
      << testing::PrintToString(lines);
}

}  // namespace
