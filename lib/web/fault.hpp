// How a connection reports what it did not expect: an exception thrown by a handler or by the connection's
// own code. Expected faults of a connection (malformed requests, a vanishing peer) are not reported.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "lib/web/message.hpp"

namespace web {

// Receives one line of text per fault, saying what failed and the exception's text ("Handler of GET /x
// failed: ..."). Called from any worker thread, once per fault; may be empty (nothing is reported).
using FaultReport = std::function<void(std::string_view text)>;

// Calls `report` (when set) with "<what> failed: " and the text of `failure` (its `what()`, or "unknown
// exception"). Nothing escapes it: a report that throws is dropped.
void report_fault(const FaultReport& report, std::string_view what, std::exception_ptr failure) noexcept;

// Whether `failure` is the operation_aborted error (boost::system::system_error), which a handler ends with
// once the cancellation the connection sent it (the peer went away) reaches a wait, also when it comes
// wrapped in asio's multiple_exceptions (a group of awaited operations that all ended so, as both sides of
// `||` do). After that cancellation it is the expected end, not a fault; any other first failure of a group
// is a fault.
bool is_cancellation(std::exception_ptr failure) noexcept;

// What a handler's fault is reported as: "Handler of <method> <path>".
std::string handler_label(const Request& request);

}  // namespace web
