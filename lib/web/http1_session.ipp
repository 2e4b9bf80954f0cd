// The definition of serve_http1 over any socket type: http1_session.cpp instantiates it for the accepted
// tcp::socket, and a test may instantiate it for a stand-in. Internal to lib/web.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/sys/wake_signal.hpp"
#include "lib/web/handler_runner.hpp"
#include "lib/web/http1_session.hpp"
#include "lib/web/reply_head.hpp"
#include "lib/web/session_support.hpp"

namespace web::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using session::use_tuple;

// While a handler runs, what the peer sends next is kept for the next request up to this much; beyond it
// the connection stops reading until the reply is out (the peer's own sending then stalls).
inline constexpr std::size_t max_buffered_ahead = 1024 * 1024;
// After a reply that leaves request bytes unread, the connection closes only after the peer stopped sending
// or this long passed, so that the unread bytes do not reset the connection before the reply is read.
inline constexpr std::chrono::seconds linger_time{1};

// The parts that do not touch the socket, in http1_session.cpp.

// Whether `ec` is one of Beast's HTTP parse errors.
bool is_http_parse_error(const error_code& ec);
// RFC 9112 section 6.3: a request that carries "transfer-encoding" has a body whose end is known only when
// its coding is exactly "chunked" (applied once). Any other list leaves the framing unknown.
bool framing_known(const beast::http::fields& fields);
// The "connection" field of a reply: "close" when the connection ends after it, "keep-alive" for an
// HTTP/1.0 peer whose connection stays open (HTTP/1.0 closes by default), nothing otherwise.
ConnectionField connection_field(bool close, bool http10);
// Takes the header fields over from the parsed message (which keeps its body).
Request http1_request(beast::http::request<beast::http::string_body>& message);
// A reply to a request the connection cannot serve, with the pipeline's CORS headers.
Response connection_error(const Service& service, unsigned status);
// The reply to a body that the service's body budget cannot hold now.
Response over_budget(const Service& service, const Request& request);

// What a parse of buffered bytes must reach.
enum class ParseGoal : unsigned char { head, message };
// Parses what `buffer` already holds into `parser`, as far as `goal`: a request that arrived whole costs no
// turn of the event loop (Beast's read posts its completion when it needs no read). True when that settled
// it (the goal is reached, or the request is bad and `ec` says why); false when more bytes are needed.
bool parse_buffered(beast::flat_buffer& buffer, beast::http::request_parser<beast::http::string_body>& parser,
                    ParseGoal goal, error_code& ec);

// Sends what the socket takes at once without waiting; gives the count (an error other than would_block
// ends the connection). Most replies fit the send buffer: then the reply costs no turn of the event loop,
// which an asynchronous write's completion takes.
std::size_t write_now(asio::ip::tcp::socket& socket, const std::array<asio::const_buffer, 2>& buffers,
                      error_code& ec);
// A stand-in socket sends everything through the asynchronous write.
template <class Socket>
std::size_t write_now(Socket&, const std::array<asio::const_buffer, 2>&, error_code& ec) {
  ec = asio::error::would_block;
  return 0;
}

// Head and body in one gathered write, so that no part of a reply waits for the peer's acknowledgement.
// What the socket does not take at once is written under the watch's send limit.
template <class Socket>
asio::awaitable<error_code> write_reply(Socket& socket, const Response& reply, ReplyBody body,
                                        ConnectionField connection, session::Watch& watch) {
  const std::string head = http1_head(reply, connection);
  const bool with_body = body == ReplyBody::included && !status_without_content(reply.status);
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head), with_body ? asio::buffer(reply.body) : asio::const_buffer()};
  error_code now_ec;
  const std::size_t sent = write_now(socket, buffers, now_ec);
  if (!now_ec && sent == asio::buffer_size(buffers)) {
    co_return error_code();
  }
  if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) {
    co_return now_ec;
  }
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(buffers);
  rest.consume(sent);
  co_return co_await session::write_watched(socket, rest, watch);
}

// Reads and discards what the peer still sends, until it stops or `linger_time` passes, then closes.
template <class Socket>
asio::awaitable<void> linger_close(Socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> sink{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
      if (ec) {
        co_return;
      }
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, linger_time);
  co_await (drain() || deadline.async_wait(use_tuple));
  socket.close(ignored);
}

// A refusal the connection makes itself (400, 431, 413): sent with "connection: close", then the
// connection lingers and closes. A refusal that could not be sent ends the connection at once, as a
// failed reply does: nobody reads what the linger would wait for.
template <class Socket>
asio::awaitable<void> refuse_and_close(Socket& socket, const Response& reply, ReplyBody body,
                                       session::Watch& watch) {
  const error_code failed = co_await write_reply(socket, reply, body, ConnectionField::close, watch);
  if (!failed) {
    co_await linger_close(socket);
  }
}

// Watches the socket while a handler runs; completes when the peer closed its side (a half-close included)
// or the connection failed. Bytes the peer sends meanwhile are appended to `buffer` (the start of the next
// request) up to `max_buffered_ahead`; then it stops reading until it is cancelled (its end is then the
// operation_aborted exception).
template <class Socket>
asio::awaitable<void> watch_peer(Socket& socket, beast::flat_buffer& buffer) {
  const auto executor = co_await asio::this_coro::executor;
  // A handler that needs no waiting completes before the socket is watched, so that a peer that sent its
  // request and half-closed at once still gets the reply.
  co_await asio::post(executor, asio::use_awaitable);
  while (buffer.size() < max_buffered_ahead) {
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(session::read_chunk), use_tuple);
    buffer.commit(n);
    if (ec) {
      co_return;
    }
  }
  sys::WakeSignal never(executor);
  co_await never.async_wait(asio::use_awaitable);
}

// Reads the rest of a request body and drops it a piece at a time: after a body of any size, held nowhere,
// the connection can carry the next request. Gives the read's error, if any.
template <class Socket>
asio::awaitable<error_code> discard_body(Socket& socket, beast::flat_buffer& buffer,
                                         beast::http::request_parser<beast::http::string_body>& head) {
  namespace http = beast::http;
  http::request_parser<http::buffer_body> parser(std::move(head));
  parser.body_limit(boost::none);
  std::array<char, 16 * 1024> scratch;
  while (!parser.is_done()) {
    parser.get().body().data = scratch.data();
    parser.get().body().size = scratch.size();
    auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
    if (ec && ec != http::error::need_buffer) {
      co_return ec;
    }
  }
  co_return error_code();
}

}  // namespace web::http1

namespace web {

template <class Socket>
boost::asio::awaitable<void> serve_http1(Socket& socket, boost::beast::flat_buffer& buffer,
                                         const Service& service, const FaultReport& report,
                                         BodyBudget* bodies, session::Watch& watch) {
  using namespace http1;
  namespace http = beast::http;
  for (;;) {
    if (buffer.size() == 0) {
      // Between requests: the connection is idle until the next one starts.
      watch.expire_after(session::idle_time_limit);
      auto [ec, n] = co_await socket.async_read_some(buffer.prepare(session::read_chunk), use_tuple);
      if (ec) {
        co_return;
      }
      buffer.commit(n);
    }
    watch.expire_after(session::head_time_limit);
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(session::max_head_size));
    // The body limit is applied once the request passed the pipeline's first stage.
    parser.body_limit(boost::none);
    error_code head_ec;
    if (!parse_buffered(buffer, parser, ParseGoal::head, head_ec)) {
      auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
      head_ec = ec;
    }
    watch.disarm();
    if (head_ec == http::error::header_limit) {
      co_return co_await refuse_and_close(socket, connection_error(service, 431), ReplyBody::included, watch);
    }
    if (head_ec && is_http_parse_error(head_ec) && head_ec != http::error::end_of_stream &&
        head_ec != http::error::partial_message) {
      co_return co_await refuse_and_close(socket, connection_error(service, 400), ReplyBody::included, watch);
    }
    if (head_ec) {
      co_return;
    }

    Request request = http1_request(parser.get());
    if (!framing_known(request.headers)) {
      co_return co_await refuse_and_close(socket, connection_error(service, 400), ReplyBody::included, watch);
    }
    const ReplyBody reply_body =
        request.method == http::verb::head ? ReplyBody::omitted : ReplyBody::included;
    const bool http10 = parser.get().version() < 11;
    const bool has_body = !parser.is_done();

    std::optional<Response> early = service.screen(request);
    // A route that reads no body has its body dropped as it arrives: no size limit, nothing buffered.
    const bool discard = !early && service.discards_body(request);
    if (!early && !discard && parser.content_length() && *parser.content_length() > max_body_size) {
      early = body_too_large();
      service.finish(request, *early);
    }
    // A declared length is taken from the service's body budget before any of it is read; a chunked body
    // takes its share as it arrives.
    BodyLease lease(bodies);
    if (!early && !discard && !lease.cover(static_cast<std::size_t>(parser.content_length().value_or(0)))) {
      early = over_budget(service, request);
    }
    if (early) {
      const bool close = has_body || !parser.keep_alive();
      // The body, if any, stays unread: the connection cannot carry another request after it.
      if (co_await write_reply(socket, *early, reply_body, connection_field(close, http10), watch)) {
        co_return;
      }
      if (close) {
        co_return co_await linger_close(socket);
      }
      continue;
    }

    // Known from the head (version and "connection"), before a dropped body takes the parser.
    const bool keep_alive = parser.keep_alive();
    if (has_body) {
      const auto expect = request.headers.find(http::field::expect);
      if (!http10 && expect != request.headers.end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await session::write_watched(socket, asio::buffer(go_on), watch)) {
          co_return;
        }
      }
      error_code body_ec;
      bool covered = true;
      if (discard) {
        body_ec = co_await discard_body(socket, buffer, parser);
      } else {
        parser.body_limit(max_body_size);
        while (!parser.is_done() && !body_ec && covered) {
          if (!parse_buffered(buffer, parser, ParseGoal::message, body_ec)) {
            auto [ec, n] = co_await http::async_read_some(socket, buffer, parser, use_tuple);
            body_ec = ec;
          }
          covered = lease.cover(parser.get().body().size());
        }
      }
      if (!covered) {
        co_return co_await refuse_and_close(socket, over_budget(service, request), reply_body, watch);
      }
      if (body_ec == http::error::body_limit) {
        Response reply = body_too_large();
        service.finish(request, reply);
        co_return co_await refuse_and_close(socket, reply, reply_body, watch);
      }
      if (body_ec && is_http_parse_error(body_ec) && body_ec != http::error::partial_message) {
        co_return co_await refuse_and_close(socket, connection_error(service, 400), ReplyBody::included,
                                            watch);
      }
      if (body_ec) {
        co_return;
      }
      if (!discard) {
        request.body = std::move(parser.get().body());
      }
    }

    std::optional<Response> reply = service.handle_now(request, report);
    if (!reply) {
      HandlerOutcome outcome = co_await run_handler(service, request, watch_peer(socket, buffer));
      reply = settle(outcome, service, request, report);
      if (outcome.abandoned) {
        // The peer went away: no reply is due.
        co_return;
      }
    }
    if (co_await write_reply(socket, *reply, reply_body, connection_field(!keep_alive, http10), watch)) {
      co_return;
    }
    if (!keep_alive) {
      co_return co_await linger_close(socket);
    }
  }
}

}  // namespace web
