#include "lib/web/connection.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/sys/http_status.hpp"
#include "lib/web/host_check.hpp"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection's coroutine runs on the worker pool without a strand: it is one chain of steps, never two at
// once. Where a connection runs two coroutines at once (a waiting handler and the watch on its socket, a
// drain and its deadline, HTTP/2's reader, writer and handlers), they run under this: on a strand of their
// own, which the connection's coroutine waits for.
template <class T>
asio::awaitable<T> on_strand(asio::awaitable<T> task) {
  co_return co_await asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor), std::move(task),
                                    asio::use_awaitable);
}

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::size_t max_head_size = 16 * 1024;  // request line (or pseudo-headers) and header fields
constexpr std::size_t read_chunk = 16 * 1024;
// While a handler runs, what the peer sends next is kept for the next request up to this much; beyond it
// the connection stops reading until the reply is out (the peer's own sending then stalls).
constexpr std::size_t max_buffered_ahead = 1024 * 1024;
// After a reply that leaves request bytes unread, the connection closes only after the peer stopped sending
// or this long passed, so that the unread bytes do not reset the connection before the reply is read.
constexpr std::chrono::seconds linger_time{1};
constexpr std::uint32_t h2_max_concurrent_streams = 128;

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second per thread.
const std::string& http_date() {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now == formatted_at) {
    return text;
  }
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> buffer{};
  const int n = std::snprintf(buffer.data(), buffer.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              days[static_cast<std::size_t>(utc.tm_wday)].data(), utc.tm_mday,
                              months[static_cast<std::size_t>(utc.tm_mon)].data(), utc.tm_year + 1900,
                              utc.tm_hour, utc.tm_min, utc.tm_sec);
  text.assign(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
  formatted_at = now;
  return text;
}

// The path of a request target, without query: "/a?b" gives "/a", "http://h/a?b" gives "/a" ("/" when the
// absolute form has no path); other forms ("*", authority form) are their own path.
std::string path_of(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) {
      return std::string(target);
    }
    const std::size_t path_start = target.find_first_of("/?#", scheme_end + 3);
    if (path_start == std::string_view::npos || target[path_start] != '/') {
      return "/";
    }
    target.remove_prefix(path_start);
  }
  return std::string(target.substr(0, target.find_first_of("?#")));
}

// Whether a reply with this status carries no content (and no content-length).
bool status_without_content(unsigned status) {
  return status < 200 || status == 204;
}

// Header fields of a reply other than those the connection writes itself.
bool is_connection_field(std::string_view name) {
  return beast::iequals(name, "content-length") || beast::iequals(name, "date") ||
         beast::iequals(name, "connection") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "keep-alive");
}

bool is_http_parse_error(const error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category();
}

// --- HTTP/1.1 ------------------------------------------------------------------------------------------

enum class Persistence { keep_alive, close, close_after_linger };

// The status line and header fields of an HTTP/1.1 reply, ending with the empty line.
std::string http1_head(const Response& reply, bool keep_alive_header, bool close) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(reply.status);
  head += ' ';
  head += sys::reason_phrase(reply.status);
  head += "\r\n";
  for (const auto& field : reply.headers) {
    if (is_connection_field(field.name_string())) {
      continue;
    }
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  if (!status_without_content(reply.status)) {
    head += "content-length: ";
    head += std::to_string(reply.body.size());
    head += "\r\n";
  }
  if (close) {
    head += "connection: close\r\n";
  } else if (keep_alive_header) {
    head += "connection: keep-alive\r\n";
  }
  head += "date: ";
  head += http_date();
  head += "\r\n\r\n";
  return head;
}

// Head and body in one gathered write, so that no part of a reply waits for the peer's acknowledgement.
asio::awaitable<error_code> write_http1(tcp::socket& socket, const Response& reply, bool head_only,
                                        bool keep_alive_header, bool close) {
  const std::string head = http1_head(reply, keep_alive_header, close);
  const bool with_body = !head_only && !status_without_content(reply.status);
  const std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head), with_body ? asio::buffer(reply.body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(socket, buffers, use_tuple);
  co_return ec;
}

// Reads and discards what the peer still sends, until it stops or `linger_time` passes, then closes.
asio::awaitable<void> linger_close_here(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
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

asio::awaitable<void> linger_close(tcp::socket& socket) {
  co_await on_strand(linger_close_here(socket));
}

// Takes the header fields over from the parsed message (which keeps its body).
Request http1_request(beast::http::request<beast::http::string_body>& message) {
  Request request;
  request.method = message.method();
  request.method_text = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = path_of(request.target);
  request.headers = std::move(static_cast<beast::http::fields&>(message));
  record_host(request);
  return request;
}

// Runs the request's handler while watching the socket. Bytes the peer sends meanwhile are appended to
// `buffer` (the start of the next request). Returns the reply; none when the peer closed its side (a
// half-close included) or the connection failed before the handler finished: the handler was then
// cancelled and no reply is due.
asio::awaitable<std::optional<Response>> run_handler(tcp::socket& socket, beast::flat_buffer& buffer,
                                                     const Service& service, Request& request) {
  const auto executor = co_await asio::this_coro::executor;
  asio::cancellation_signal cancel;
  asio::steady_timer wake(executor, asio::steady_timer::time_point::max());
  bool done = false;
  std::optional<Response> reply;
  asio::co_spawn(
      executor, service.handle(request),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, Response result) {
        done = true;
        if (failure) {
          reply = Response::empty(500);
          service.finish(request, *reply);
        } else {
          reply = std::move(result);
        }
        wake.cancel();
        error_code ignored;
        socket.cancel(ignored);
      }));
  // A handler that needs no waiting completes before the socket is watched, so that a peer that sent its
  // request and half-closed at once still gets the reply.
  co_await asio::post(executor, asio::use_awaitable);
  bool peer_gone = false;
  while (!done) {
    if (peer_gone || buffer.size() >= max_buffered_ahead) {
      co_await wake.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(read_chunk), use_tuple);
    buffer.commit(n);
    if (ec && !done) {
      peer_gone = true;
      cancel.emit(asio::cancellation_type::terminal);
    }
  }
  if (peer_gone) {
    co_return std::nullopt;
  }
  co_return reply;
}

// A reply to a request the connection cannot serve, with the pipeline's CORS headers.
Response connection_error(const Service& service, unsigned status) {
  Response reply = Response::empty(status);
  service.finish(Request{}, reply);
  return reply;
}

// Reads the rest of a request body and drops it a piece at a time: after a body of any size, held nowhere,
// the connection can carry the next request. Gives the read's error, if any.
asio::awaitable<boost::system::error_code> discard_http1_body(
    tcp::socket& socket, beast::flat_buffer& buffer,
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
  co_return boost::system::error_code();
}

asio::awaitable<void> serve_http1(tcp::socket& socket, beast::flat_buffer& buffer, const Service& service) {
  namespace http = beast::http;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(max_head_size));
    // The body limit is applied once the request passed the pipeline's first stage.
    parser.body_limit(boost::none);
    auto [head_ec, head_n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    if (head_ec == http::error::header_limit) {
      co_await write_http1(socket, connection_error(service, 431), false, false, true);
      co_return co_await linger_close(socket);
    }
    if (head_ec && is_http_parse_error(head_ec) && head_ec != http::error::end_of_stream &&
        head_ec != http::error::partial_message) {
      co_await write_http1(socket, connection_error(service, 400), false, false, true);
      co_return co_await linger_close(socket);
    }
    if (head_ec) {
      co_return;
    }

    Request request = http1_request(parser.get());
    const bool head_only = request.method == http::verb::head;
    const bool http10 = parser.get().version() < 11;
    const bool has_body = !parser.is_done();

    std::optional<Response> early = service.screen(request);
    const bool discard = !early && service.discards_body(request);
    if (!early && !discard && parser.content_length() && *parser.content_length() > max_body_size) {
      early = body_too_large();
      service.finish(request, *early);
    }
    if (early) {
      const bool close = has_body || !parser.keep_alive();
      // The body, if any, stays unread: the connection cannot carry another request after it.
      if (co_await write_http1(socket, *early, head_only, http10 && !close, close)) {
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
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(go_on), use_tuple);
        if (ec) {
          co_return;
        }
      }
      boost::system::error_code body_ec;
      if (discard) {
        body_ec = co_await discard_http1_body(socket, buffer, parser);
      } else {
        parser.body_limit(max_body_size);
        auto [read_ec, read_n] = co_await http::async_read(socket, buffer, parser, use_tuple);
        body_ec = read_ec;
      }
      if (body_ec == http::error::body_limit) {
        Response reply = body_too_large();
        service.finish(request, reply);
        co_await write_http1(socket, reply, head_only, false, true);
        co_return co_await linger_close(socket);
      }
      if (body_ec && is_http_parse_error(body_ec) && body_ec != http::error::partial_message) {
        co_await write_http1(socket, connection_error(service, 400), false, false, true);
        co_return co_await linger_close(socket);
      }
      if (body_ec) {
        co_return;
      }
      if (!discard) {
        request.body = std::move(parser.get().body());
      }
    }

    std::optional<Response> reply = service.handle_now(request);
    if (!reply) {
      reply = co_await on_strand(run_handler(socket, buffer, service, request));
      if (!reply) {
        co_return;
      }
    }
    if (co_await write_http1(socket, *reply, head_only, http10 && keep_alive, !keep_alive)) {
      co_return;
    }
    if (!keep_alive) {
      co_return co_await linger_close(socket);
    }
  }
}

// --- HTTP/2 --------------------------------------------------------------------------------------------

// One HTTP/2 connection driven by an nghttp2 server session. nghttp2's callbacks only translate frames into
// stream events; `on_event` is the one place where a stream's state changes. Everything runs on the
// connection's strand: the reader (this coroutine), the writer coroutine and the handlers.
class Http2Connection {
 public:
  Http2Connection(tcp::socket& socket, const Service& service, asio::any_io_executor executor)
      : socket_(socket),
        service_(service),
        executor_(std::move(executor)),
        wake_(executor_, asio::steady_timer::time_point::max()) {}
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;
  ~Http2Connection() {
    if (session_ != nullptr) {
      nghttp2_session_del(session_);
    }
  }

  // Serves the connection; `received` holds the bytes already read (the preface and what followed it).
  asio::awaitable<void> run(std::string_view received);

 private:
  enum class State {
    head,      // receiving the request's header fields
    body,      // screened, receiving the body
    ready,     // request complete, handler not started yet
    handling,  // handler running
    replied,   // reply submitted; any further request data is discarded
    closed,    // stream closed by nghttp2 while its handler still runs
  };

  struct Stream {
    std::int32_t id = 0;
    State state = State::head;
    Request request;
    std::optional<std::string> authority;
    std::size_t head_size = 0;
    bool head_too_large = false;
    bool request_complete = false;  // END_STREAM received
    bool head_only = false;         // HEAD: reply without content
    bool discard_body = false;      // the route reads no body: its data is dropped as it arrives
    Response reply;
    std::size_t reply_sent = 0;
    asio::cancellation_signal cancel;
  };

  // Stream events, from nghttp2's callbacks and from the handlers.
  struct HeadersDone {};
  struct Data {
    std::string_view bytes;
  };
  struct EndOfRequest {};
  struct Start {};
  struct HandlerDone {
    Response reply;
  };
  struct Closed {};
  using Event = std::variant<HeadersDone, Data, EndOfRequest, Start, HandlerDone, Closed>;

  void on_event(Stream& stream, Event event);
  void submit_reply(Stream& stream, Response reply);
  void start_handler(Stream& stream);
  Stream* find(std::int32_t id);
  bool feed(std::string_view bytes);
  void start_ready_handlers();
  void wake() { wake_.cancel(); }
  asio::awaitable<void> write_loop();

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self);
  static ssize_t read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*);

  tcp::socket& socket_;
  const Service& service_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;
  asio::any_io_executor executor_;
  asio::steady_timer wake_;  // cancelled to wake the writer and the end of `run`
  std::size_t handlers_running_ = 0;
  bool writer_running_ = false;
  bool stopping_ = false;
};

Http2Connection::Stream* Http2Connection::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::on_event(Stream& stream, Event event) {
  if (const auto* data = std::get_if<Data>(&event)) {
    if (stream.state != State::body || stream.discard_body) {
      return;
    }
    if (stream.request.body.size() + data->bytes.size() > max_body_size) {
      Response reply = body_too_large();
      service_.finish(stream.request, reply);
      submit_reply(stream, std::move(reply));
      stream.state = State::replied;
      return;
    }
    stream.request.body.append(data->bytes);
    return;
  }

  if (std::holds_alternative<HeadersDone>(event)) {
    if (stream.state != State::head) {
      return;  // trailer fields
    }
    Request& request = stream.request;
    request.http2 = true;
    request.method = beast::http::string_to_verb(request.method_text);
    request.path = path_of(request.target);
    record_host(request,
                stream.authority ? std::optional<std::string_view>(*stream.authority) : std::nullopt);
    stream.head_only = request.method == beast::http::verb::head;
    std::optional<Response> early;
    if (stream.head_too_large) {
      early = Response::empty(431);
      service_.finish(request, *early);
    } else {
      early = service_.screen(request);
    }
    stream.discard_body = !early && service_.discards_body(request);
    if (!early && !stream.discard_body) {
      // nghttp2 has checked that a content-length is a number and will check that the data matches it.
      const auto length = request.headers.find(beast::http::field::content_length);
      std::uint64_t declared = 0;
      if (length != request.headers.end() &&
          std::from_chars(length->value().data(), length->value().data() + length->value().size(), declared)
                  .ec == std::errc::result_out_of_range) {
        declared = UINT64_MAX;
      }
      if (declared > max_body_size) {
        early = body_too_large();
        service_.finish(request, *early);
      }
    }
    if (early) {
      submit_reply(stream, std::move(*early));
      stream.state = State::replied;
      return;
    }
    stream.state = State::body;
    return;
  }

  if (std::holds_alternative<EndOfRequest>(event)) {
    stream.request_complete = true;
    if (stream.state == State::body) {
      stream.state = State::ready;
      ready_.push_back(stream.id);
    }
    return;
  }

  if (std::holds_alternative<Start>(event)) {
    if (stream.state != State::ready) {
      return;
    }
    stream.state = State::handling;
    start_handler(stream);
    return;
  }

  if (auto* done = std::get_if<HandlerDone>(&event)) {
    if (stream.state == State::closed || stopping_) {
      streams_.erase(stream.id);
      return;
    }
    submit_reply(stream, std::move(done->reply));
    stream.state = State::replied;
    return;
  }

  // Closed: a reset by the peer, the end of the exchange, or the end of the connection.
  if (stream.state == State::handling) {
    stream.state = State::closed;
    stream.cancel.emit(asio::cancellation_type::terminal);
    return;
  }
  if (stream.state != State::closed) {
    streams_.erase(stream.id);
  }
}

void Http2Connection::submit_reply(Stream& stream, Response reply) {
  stream.reply = std::move(reply);
  stream.reply_sent = 0;
  const bool no_content = status_without_content(stream.reply.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(stream.reply.status));
  for (const auto& field : stream.reply.headers) {
    if (is_connection_field(field.name_string())) {
      continue;
    }
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    fields.emplace_back(std::move(name), std::string(field.value()));
  }
  if (!no_content) {
    fields.emplace_back("content-length", std::to_string(stream.reply.body.size()));
  }
  fields.emplace_back("date", http_date());
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                            reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                            NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Http2Connection::read_reply;
  const bool with_body = !stream.head_only && !no_content && !stream.reply.body.empty();
  nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), with_body ? &provider : nullptr);
}

void Http2Connection::start_handler(Stream& stream) {
  ++handlers_running_;
  const std::int32_t id = stream.id;
  asio::co_spawn(executor_, service_.handle(stream.request),
                 asio::bind_cancellation_slot(stream.cancel.slot(),
                                              [this, id](std::exception_ptr failure, Response reply) {
                                                --handlers_running_;
                                                Stream* done = find(id);
                                                if (failure) {
                                                  reply = Response::empty(500);
                                                  service_.finish(done->request, reply);
                                                }
                                                on_event(*done, HandlerDone{std::move(reply)});
                                                wake();
                                              }));
}

void Http2Connection::start_ready_handlers() {
  std::vector<std::int32_t> ready;
  ready.swap(ready_);
  for (const std::int32_t id : ready) {
    if (Stream* stream = find(id)) {
      on_event(*stream, Start{});
    }
  }
}

bool Http2Connection::feed(std::string_view bytes) {
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

asio::awaitable<void> Http2Connection::write_loop() {
  constexpr std::size_t batch = 64 * 1024;
  std::string out;
  while (!stopping_) {
    out.clear();
    while (out.size() < batch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        stopping_ = true;
        break;
      }
      if (n == 0) {
        break;
      }
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out.empty()) {
      if (stopping_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        break;
      }
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), use_tuple);
    if (ec) {
      stopping_ = true;
    }
  }
  // Whatever ended the writer ends the reader too.
  error_code ignored;
  socket_.cancel(ignored);
}

asio::awaitable<void> Http2Connection::run(std::string_view received) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) {
    co_return;
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Connection::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Connection::on_stream_close);
  const int created = nghttp2_session_server_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    co_return;
  }
  const std::array<nghttp2_settings_entry, 2> settings = {
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_max_concurrent_streams},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                             static_cast<std::uint32_t>(max_head_size)}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());

  writer_running_ = true;
  asio::co_spawn(executor_, write_loop(), [this](std::exception_ptr) {
    writer_running_ = false;
    wake();
  });

  bool peer_gone = false;
  bool alive = feed(received);
  start_ready_handlers();
  wake();
  std::vector<char> buffer(read_chunk);
  while (alive && !stopping_ && nghttp2_session_want_read(session_) != 0) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      peer_gone = true;
      break;
    }
    alive = feed(std::string_view(buffer.data(), n));
    start_ready_handlers();
    wake();
  }

  if (peer_gone) {
    // Nothing more can be exchanged: stop the writer at once.
    stopping_ = true;
    error_code ignored;
    socket_.cancel(ignored);
  }
  // Otherwise the session is over (GOAWAY): the writer sends what is left and stops by itself.
  wake();
  while (writer_running_) {
    co_await wake_.async_wait(use_tuple);
  }
  // The connection is closing: every handler still running is cancelled and awaited, since it uses its
  // stream's request.
  stopping_ = true;
  std::vector<std::int32_t> open;
  for (const auto& [id, stream] : streams_) {
    open.push_back(id);
  }
  for (const std::int32_t id : open) {
    if (Stream* stream = find(id)) {
      on_event(*stream, Closed{});
    }
  }
  while (handlers_running_ > 0) {
    co_await wake_.async_wait(use_tuple);
  }
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// nghttp2 callbacks: translate frames into stream events. Nothing may throw through nghttp2's C frames;
// a failure ends the session.

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_unique<Stream>();
    stream->id = frame->hd.stream_id;
    connection.streams_[stream->id] = std::move(stream);
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                               std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                               std::uint8_t, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  Stream* stream = connection.find(frame->hd.stream_id);
  if (stream == nullptr || stream->state != State::head || stream->head_too_large) {
    return 0;
  }
  // Counted as HTTP/2 counts a header list: name, value and 32 octets per field.
  stream->head_size += namelen + valuelen + 32;
  if (stream->head_size > max_head_size) {
    stream->head_too_large = true;
    return 0;
  }
  const std::string_view field(reinterpret_cast<const char*>(name), namelen);
  const std::string_view text(reinterpret_cast<const char*>(value), valuelen);
  if (field == ":method") {
    stream->request.method_text = std::string(text);
  } else if (field == ":path") {
    stream->request.target = std::string(text);
  } else if (field == ":authority") {
    stream->authority = std::string(text);
  } else if (field.empty() || field.front() != ':') {
    stream->request.headers.insert(field, text);
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  Stream* stream = connection.find(frame->hd.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS) {
    connection.on_event(*stream, HeadersDone{});
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    connection.on_event(*stream, EndOfRequest{});
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                   std::size_t len, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  if (Stream* stream = connection.find(id)) {
    connection.on_event(*stream, Data{std::string_view(reinterpret_cast<const char*>(data), len)});
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  const bool ends_reply = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (!ends_reply) {
    return 0;
  }
  // A reply sent before the request was complete: ask the peer to stop sending the rest.
  Stream* stream = connection.find(frame->hd.stream_id);
  if (stream != nullptr && !stream->request_complete) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Http2Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) try {
  auto& connection = *static_cast<Http2Connection*>(self);
  if (Stream* stream = connection.find(id)) {
    connection.on_event(*stream, Closed{});
  }
  return 0;
} catch (...) {
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

ssize_t Http2Connection::read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                    std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::string& body = stream.reply.body;
  const std::size_t n = std::min(length, body.size() - stream.reply_sent);
  std::copy_n(body.data() + stream.reply_sent, n, buf);
  stream.reply_sent += n;
  if (stream.reply_sent == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> serve_http2(tcp::socket& socket, const Service& service, std::string_view received) {
  Http2Connection connection(socket, service, co_await asio::this_coro::executor);
  co_await connection.run(received);
}

// --- Detection -----------------------------------------------------------------------------------------

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const Service> service) {
  beast::flat_buffer buffer;
  for (;;) {
    const std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    const std::size_t common = std::min(seen.size(), h2_preface.size());
    if (seen.substr(0, common) != h2_preface.substr(0, common)) {
      co_return co_await serve_http1(socket, buffer, *service);
    }
    if (seen.size() >= h2_preface.size()) {
      co_return co_await on_strand(serve_http2(socket, *service, seen));
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(read_chunk), use_tuple);
    if (ec) {
      co_return;
    }
    buffer.commit(n);
  }
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Service> service) {
  auto executor = socket.get_executor();
  auto [failure] = co_await asio::co_spawn(executor, serve(std::move(socket), std::move(service)), use_tuple);
  // A fault of this connection ends it alone.
  (void)failure;
}

}  // namespace web
