#include "lib/web/connection.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "lib/web/http1_session.hpp"
#include "lib/web/http2_session.hpp"
#include "lib/web/session_support.hpp"
#include "lib/web/tls_session.hpp"

namespace web {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using session::use_tuple;

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The first byte of a TLS handshake record (the client's hello); no HTTP request starts with it.
constexpr char tls_handshake_record = 0x16;

// Reads until the first bytes tell the protocol: a TLS handshake, the HTTP/2 preface, or anything that
// differs from it.
asio::awaitable<void> detect_and_serve(tcp::socket& socket, const Service& service,
                                       const ConnectionOptions& options, session::Watch& watch) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (!seen.empty() && seen.front() == tls_handshake_record) {
      co_return co_await serve_tls(socket, buffer, service, options.tls, options.report, options.bodies.get(),
                                   watch);
    }
    const std::size_t common = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, common) != h2_preface.substr(0, common)) {
      co_return co_await serve_http1(socket, buffer, service, options.report, options.bodies.get(), watch);
    }
    if (seen.size() >= h2_preface.size()) {
      co_return co_await serve_http2(socket, service, seen, options.report, options.bodies.get(), watch);
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(session::read_chunk), use_tuple);
    if (ec) {
      co_return;
    }
    buffer.commit(n);
  }
}

// The connection's coroutines (detection, the session, the watch on its time limits) share the loop's one
// thread, so they take turns.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                                     const ConnectionOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  session::Watch watch(co_await asio::this_coro::executor,
                       options.send_time_limit.value_or(session::send_time_limit));
  watch.expire_after(session::head_time_limit);
  co_await (detect_and_serve(socket, *service, options, watch) || watch.guard(socket));
}

}  // namespace

void report_fault(const FaultReport& report, std::string_view what, std::exception_ptr failure) noexcept {
  if (!report || !failure) {
    return;
  }
  try {
    std::string text(what);
    text += " failed: ";
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      text += e.what();
    } catch (...) {
      text += "unknown exception";
    }
    report(text);
  } catch (...) {
    // Reporting is best effort: a fault of the report itself is dropped.
  }
}

bool is_cancellation(std::exception_ptr failure) noexcept {
  // A group of operations that all failed (both sides of `||` cancelled, say) is thrown as
  // multiple_exceptions holding the first failure, which may itself be such a group.
  for (int depth = 0; failure && depth < 16; ++depth) {
    try {
      std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& group) {
      failure = group.first_exception();
    } catch (...) {
      return false;
    }
  }
  return false;
}

std::string handler_label(const Request& request) {
  return "Handler of " + request.method_text + " " + request.path;
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service,
                                       ConnectionOptions options) {
  std::exception_ptr failure;
  try {
    co_await run_connection(std::move(socket), std::move(service), options);
  } catch (...) {
    failure = std::current_exception();
  }
  // A fault of this connection ends it alone.
  report_fault(options.report, "Connection", failure);
}

}  // namespace web
