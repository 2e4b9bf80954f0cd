// How a connection runs a request's handler that waits, the same for HTTP/1.1 and HTTP/2: the handler
// races the end of what it answers (the peer going away, its stream closing), and its fault comes back as
// a value for the session to report and answer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>

#include "lib/web/fault.hpp"
#include "lib/web/message.hpp"
#include "lib/web/service.hpp"

namespace web {

// How a handler's run ended.
struct HandlerOutcome {
  std::optional<Response> reply;  // the handler's reply; none when it threw
  std::exception_ptr fault;       // what it threw
  // `gone` completed first, or the run itself was cancelled: the handler got terminal cancellation and
  // no reply is due.
  bool abandoned = false;
};

// Runs `service.handle(request)` against `gone` with `||`, on the calling coroutine's executor: the first to
// complete wins and the other gets terminal cancellation; the run ends once both have ended, so the
// handler is over (and holds nothing of the request) when it returns. `gone` completes when the request's
// peer or stream went away; it should fail (throw) when cancelled. A cancellation of the run reaches both.
// `request` must outlive the run (the session owns it); the runner's frame owns everything else. Throws
// nothing but what allocating the race throws.
boost::asio::awaitable<HandlerOutcome> run_handler(const Service& service, Request& request,
                                                   boost::asio::awaitable<void> gone);

// The reply to send for `outcome`: the handler's own, or when it threw, an empty 500 finished by the service
// (its CORS headers). The fault goes to `report` as "Handler of <method> <path> failed: ...", unless it is
// the cancellation of an abandoned run, which is its expected end.
Response settle(HandlerOutcome& outcome, const Service& service, const Request& request,
                const FaultReport& report);

}  // namespace web
