/*
 * Holds the parts of the HTTP/1 session that do not depend on the socket template, and
 * instantiates `serve_http1` for the TCP socket. The helpers parse from the connection's buffer,
 * turn a Beast message into a `Request`, build replies for failures, and write without blocking.
 */
#include "lib/web/http1_session.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <string>
#include <utility>

#include "lib/web/host_check.hpp"
#include "lib/web/http1_session.ipp"
#include "lib/web/reply_head.hpp"

namespace web {

namespace http1 {

bool is_http_parse_error(const error_code& ec) {
  // Categories are compared, not values: `bad_target` merely supplies Beast's HTTP category, which
  // its other HTTP errors share.
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category();
}

bool framing_known(const beast::http::fields& fields) {
  const auto [first, last] = fields.equal_range(beast::http::field::transfer_encoding);
  if (first == last) {
    return true;
  }
  // One "chunked" field passes; "gzip, chunked" or two Transfer-Encoding fields do not.
  return std::next(first) == last && beast::iequals(first->value(), "chunked");
}

ConnectionField connection_field(bool close, bool http10) {
  if (close) {
    return ConnectionField::close;
  }
  // HTTP/1.1 connections persist by default, whereas an HTTP/1.0 client has to be told.
  return http10 ? ConnectionField::keep_alive : ConnectionField::omitted;
}

Request http1_request(beast::http::request<beast::http::string_body>& message) {
  Request request;
  request.method = message.method();
  request.method_text = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = target_path(request.target);
  // Beast keeps the target and any unknown method's text inside the fields, so both are copied
  // before this move empties them. `record_host` follows because it reads the moved headers.
  request.headers = std::move(static_cast<beast::http::fields&>(message));
  record_host(request);
  return request;
}

Response connection_error(const Service& service, unsigned status) {
  Response reply = Response::empty(status);
  service.finish(Request{}, reply);
  return reply;
}

Response over_budget(const Service& service, const Request& request) {
  Response reply = Response::empty(503);
  service.finish(request, reply);
  return reply;
}

bool parse_buffered(beast::flat_buffer& buffer, beast::http::request_parser<beast::http::string_body>& parser,
                    ParseGoal goal, error_code& ec) {
  const auto reached = [&] { return goal == ParseGoal::head ? parser.is_header_done() : parser.is_done(); };
  // Bytes past the goal stay in `buffer` for the next parse. False means more input is needed;
  // true means the goal was reached or `ec` is set, so `ec` has to be looked at too.
  while (buffer.size() != 0 && !reached()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) {
      return true;
    }
  }
  return reached();
}

std::size_t write_now(asio::ip::tcp::socket& socket, const std::array<asio::const_buffer, 2>& buffers,
                      error_code& ec) {
  // In non-blocking mode a full send buffer gives an error instead of holding up the thread, and a
  // write may take just part of the two buffers.
  if (!socket.non_blocking()) {
    socket.non_blocking(true, ec);
    if (ec) {
      return 0;
    }
  }
  return socket.write_some(buffers, ec);
}

}  // namespace http1

template boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket& socket,
                                                  boost::beast::flat_buffer& buffer, const Service& service,
                                                  const FaultReport& report, BodyBudget* bodies,
                                                  session::Watch& watch);

}  // namespace web
