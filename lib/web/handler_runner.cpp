#include "lib/web/handler_runner.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

namespace web {

namespace {

namespace asio = boost::asio;

// The handler's side of the race: never throws, its end goes into `outcome`.
asio::awaitable<void> handle_into(const Service& service, Request& request, HandlerOutcome& outcome) {
  try {
    outcome.reply = co_await service.handle(request);
  } catch (...) {
    outcome.fault = std::current_exception();
  }
}

}  // namespace

asio::awaitable<HandlerOutcome> run_handler(const Service& service, Request& request,
                                            asio::awaitable<void> gone) {
  using namespace asio::experimental::awaitable_operators;
  // `||` awaits both sides before it completes: the outcome, in this frame, outlives the side that fills
  // it, and the loser's result (which `||` drops) is kept.
  HandlerOutcome outcome;
  const auto winner = co_await (handle_into(service, request, outcome) || std::move(gone));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  outcome.abandoned = winner.index() == 1 || state.cancelled() != asio::cancellation_type::none;
  co_return outcome;
}

Response settle(HandlerOutcome& outcome, const Service& service, const Request& request,
                const FaultReport& report) {
  if (!outcome.fault) {
    return std::move(*outcome.reply);
  }
  if (!outcome.abandoned || !is_cancellation(outcome.fault)) {
    report_fault(report, handler_label(request), outcome.fault);
  }
  Response reply = Response::empty(500);
  service.finish(request, reply);
  return reply;
}

}  // namespace web
