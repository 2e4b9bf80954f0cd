#include "src/actions/request.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/url/redact.hpp"
#include "src/actions/prefer.hpp"

namespace portwick::actions {

namespace {

constexpr std::string_view kTarget = "portwick::actions";
constexpr std::string_view kBearerPrefix = "Bearer ";

bool is_visible_ascii_or_tab(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
}

using PayloadResult = boost::system::result<void, file::TransferError>;

// Runs `work` until it ends or a "/cancel" names the transfer, whichever comes first; the other is then
// cancelled (terminal) and awaited. Cancelled itself (the caller went away), it ends as `work` would.
boost::asio::awaitable<PayloadResult> until_cancelled(const model::Transfer& transfer,
                                                      boost::asio::awaitable<PayloadResult> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (std::move(work) || transfer.cancelled());
  if (first.index() == 1) {
    co_return file::TransferError(std::string(cancelled_text));
  }
  co_return std::get<0>(std::move(first));
}

// How long a running transfer may move no byte before it lends its turn to the transfers that wait, and
// how often that is looked at. Long enough that a transfer between two pieces of a slow source keeps it,
// short enough that a page whose sources went silent holds the others back for no more than a moment.
constexpr std::chrono::milliseconds kQuietAfter{2000};
constexpr std::chrono::milliseconds kQuietCheck{250};

// Runs beside a transfer for as long as it runs (it never ends by itself): lends the transfer's turn while
// its recorded progress stays the same for kQuietAfter, and takes it back as soon as the progress moves.
boost::asio::awaitable<void> lend_while_quiet(model::Transfer& transfer) {
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<model::FileProgress> last;
  Clock::time_point moved = Clock::now();
  for (;;) {
    timer.expires_after(kQuietCheck);
    co_await timer.async_wait(boost::asio::use_awaitable);
    std::optional<model::FileProgress> seen = transfer.progress();
    if (seen != last) {
      last = std::move(seen);
      moved = Clock::now();
      transfer.turn().reclaim();
    } else if (Clock::now() - moved >= kQuietAfter) {
      transfer.turn().lend();
    }
  }
}

// An asynchronous transfer once it has a turn: marked running, then the payload.
boost::asio::awaitable<PayloadResult> take_turn_and_run(model::Transfer& transfer, model::RequestBody body,
                                                        std::string token, std::string origin) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await transfer.take_turn(std::move(origin));
  auto done =
      co_await (process_payload(transfer, std::move(body), std::move(token)) || lend_while_quiet(transfer));
  co_return std::get<0>(std::move(done));
}

boost::asio::awaitable<void> run_async(model::Transfer transfer, model::RequestBody body, std::string token,
                                       std::string origin) {
  std::optional<std::string> error;
  try {
    auto done = co_await until_cancelled(
        transfer, take_turn_and_run(transfer, std::move(body), std::move(token), std::move(origin)));
    if (!done) {
      error = done.error().text();
    }
  } catch (const std::exception& failure) {
    // Nothing waits for this task's end: what a one-call reply would have reported as a fault is recorded.
    TLOG_ERROR(kTarget, std::string("Asynchronous transfer failed: ") + failure.what());
    error = std::string("Transfer failed: ") + failure.what();
  }
  transfer.finish(std::move(error));
}

// What an asynchronous transfer keeps of its request while it waits and runs: its texts, and a fixed part
// for its tasks, its registry entry and its cancel ticket (the line rounds the sum up to 64 KiB).
std::size_t kept_of(const model::RequestBody& body) {
  constexpr std::size_t kFixed = 4096;
  return kFixed + body.id.size() + body.url.size() + body.body.size() + body.path.size();
}

}  // namespace

std::optional<std::string> bearer_token(std::string_view authorization) {
  if (!std::all_of(authorization.begin(), authorization.end(), is_visible_ascii_or_tab)) {
    return std::nullopt;
  }
  if (!authorization.starts_with(kBearerPrefix)) {
    return std::nullopt;
  }
  return std::string(authorization.substr(kBearerPrefix.size()));
}

std::optional<std::string> request_bearer_token(const web::http::fields& headers) {
  const auto header = headers.find(web::http::field::authorization);
  if (header == headers.end()) {
    return std::nullopt;
  }
  return bearer_token(header->value());
}

boost::asio::awaitable<web::Response> request(std::shared_ptr<model::AppState> state,
                                              const web::http::fields& headers, model::RequestBody body) {
  std::optional<std::string> token = request_bearer_token(headers);
  if (!token) {
    co_return model::reply(401, model::Response::error("Missing or invalid authorization header"));
  }
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  if (prefers_respond_async(headers) && (body.action == 1 || body.action == 2)) {
    // When the line is full the request goes on as without the preference, which RFC 7240 allows a
    // server to ignore.
    std::optional<model::Transfer> transfer = state->start(body.id, here, kept_of(body));
    if (transfer) {
      std::string id = body.id;
      const auto origin = headers.find(web::http::field::origin);
      std::string page = origin == headers.end() ? std::string() : std::string(origin->value());
      start_async(std::move(*transfer), std::move(body), std::move(*token), std::move(page));
      web::Response reply = web::Response::json(202, model::to_json(model::AcceptedResponse{std::move(id)}));
      reply.headers.set("preference-applied", "respond-async");
      reply.headers.set("access-control-expose-headers", "preference-applied");
      co_return reply;
    }
    TLOG_INFO(kTarget, "Asynchronous transfers hold their whole budget: served in the call",
              {logging::Field::display("payload.id", body.id)});
  }
  model::Transfer transfer = std::move(*state->start(body.id, here));
  auto outcome =
      co_await until_cancelled(transfer, process_payload(transfer, std::move(body), std::move(*token)));
  if (!outcome) {
    co_return model::reply(417, model::Response::error(outcome.error().text()));
  }
  co_return model::reply(200, model::Response::success());
}

void start_async(model::Transfer transfer, model::RequestBody body, std::string token, std::string origin) {
  // The transfer's loop is run by one thread, as every loop is: its tasks take turns there. What crosses
  // from other loops (a cancellation, a turn given back) is posted to it.
  const boost::asio::any_io_executor loop = transfer.executor();
  boost::asio::co_spawn(loop,
                        run_async(std::move(transfer), std::move(body), std::move(token), std::move(origin)),
                        [](const std::exception_ptr& failure) {
                          if (failure) {
                            TLOG_ERROR(kTarget, "Asynchronous transfer ended by a fault");
                          }
                        });
}

boost::asio::awaitable<boost::system::result<void, file::TransferError>> process_payload(
    const model::Transfer& transfer, model::RequestBody body, std::string token) {
  using logging::Field;
  TLOG_INFO(kTarget, "Recieved request to process_payload",
            {Field::display("payload.url", url::loggable(body.url)), Field::display("payload.id", body.id),
             Field::number("payload.action", static_cast<std::int64_t>(body.action)),
             Field::display("payload.path", body.path)});

  switch (body.action) {
    case 1: {
      auto done =
          co_await file::download(transfer, std::move(body.url), std::move(body.path), std::move(token));
      if (!done) {
        co_return file::TransferError(std::move(done).error());
      }
      co_return boost::system::result<void, file::TransferError>();
    }
    case 2: {
      auto done =
          co_await file::upload(transfer, std::move(body.path), std::move(body.url), std::move(body.body));
      if (!done) {
        co_return file::TransferError(std::move(done).error());
      }
      co_return boost::system::result<void, file::TransferError>();
    }
    default:
      co_return file::TransferError("Error during payload parsing, unknown action " +
                                    std::to_string(static_cast<int>(body.action)));
  }
}

}  // namespace portwick::actions
