#include "lib/web/http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/web/host_check.hpp"
#include "lib/web/reply_head.hpp"
#include "lib/web/session_support.hpp"

namespace web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using session::max_head_size;
using session::use_tuple;

constexpr std::uint32_t h2_max_concurrent_streams = 128;

// One HTTP/2 connection driven by an nghttp2 server session. nghttp2's callbacks translate frames (and each
// header field) into stream events; `on_event` is the one place where a stream and its request change.
// Everything runs on the connection's strand: the reader (this coroutine), the writer coroutine and the
// handlers.
class Http2Connection {
 public:
  Http2Connection(tcp::socket& socket, const Service& service, const FaultReport& report, BodyBudget* bodies,
                  session::Watch& watch, asio::any_io_executor executor)
      : socket_(socket),
        service_(service),
        report_(report),
        bodies_(bodies),
        watch_(watch),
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
    BodyLease lease;                // what the body holds of the service's budget
    bool request_complete = false;  // END_STREAM received
    bool head_only = false;         // HEAD: reply without content
    Response reply;
    std::size_t reply_sent = 0;
    asio::cancellation_signal cancel;
  };

  // Stream events, from nghttp2's callbacks and from the handlers.
  struct Field {
    std::string_view name;
    std::string_view value;
  };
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
  using Event = std::variant<Field, HeadersDone, Data, EndOfRequest, Start, HandlerDone, Closed>;

  void on_event(Stream& stream, Event event);
  void end_head(Stream& stream);
  void submit_reply(Stream& stream, Response reply);
  void start_handler(Stream& stream);
  Stream* find(std::int32_t id);
  bool feed(std::string_view bytes);
  void start_ready_handlers();
  void wake() { wake_.cancel(); }
  // Times what the connection waits for: the idle limit while no stream is open, the head limit while the
  // open streams are all still receiving their heads, none once a request is under way. A limit runs from
  // the change into its phase; frames that change nothing (PING, SETTINGS, more of a head) do not extend it.
  void watch_idle();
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
  const FaultReport& report_;
  BodyBudget* bodies_;
  session::Watch& watch_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;
  asio::any_io_executor executor_;
  asio::steady_timer wake_;  // cancelled to wake the writer and the end of `run`
  std::size_t handlers_running_ = 0;
  bool writer_running_ = false;
  bool stopping_ = false;
  enum class Phase { none, idle, heads, working };
  Phase phase_ = Phase::none;  // what `watch_idle` last timed
};

Http2Connection::Stream* Http2Connection::find(std::int32_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Http2Connection::on_event(Stream& stream, Event event) {
  if (const auto* field = std::get_if<Field>(&event)) {
    if (stream.state != State::head || stream.head_too_large) {
      return;
    }
    // Counted as HTTP/2 counts a header list: name, value and 32 octets per field.
    stream.head_size += field->name.size() + field->value.size() + 32;
    if (stream.head_size > max_head_size) {
      // The stream ends here, reset by nghttp2 (see on_header); the rest of its head is not looked at.
      stream.head_too_large = true;
      stream.state = State::replied;
      return;
    }
    if (field->name == ":method") {
      stream.request.method_text = std::string(field->value);
    } else if (field->name == ":path") {
      stream.request.target = std::string(field->value);
    } else if (field->name == ":authority") {
      stream.authority = std::string(field->value);
    } else if (field->name.empty() || field->name.front() != ':') {
      stream.request.headers.insert(field->name, field->value);
    }
    return;
  }

  if (const auto* data = std::get_if<Data>(&event)) {
    if (stream.state != State::body) {
      return;
    }
    const std::size_t size = stream.request.body.size() + data->bytes.size();
    if (size > max_body_size || !stream.lease.cover(size)) {
      Response reply = size > max_body_size ? body_too_large() : Response::empty(503);
      service_.finish(stream.request, reply);
      submit_reply(stream, std::move(reply));
      stream.state = State::replied;
      // What the body held goes back at once; the rest of it is discarded as it arrives.
      stream.request.body = std::string();
      stream.lease.release();
      return;
    }
    stream.request.body.append(data->bytes);
    return;
  }

  if (std::holds_alternative<HeadersDone>(event)) {
    if (stream.state != State::head) {
      return;  // trailer fields
    }
    end_head(stream);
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

// The request's head is complete: screens it, then answers it at once or lets its body come. Part of
// `on_event`.
void Http2Connection::end_head(Stream& stream) {
  Request& request = stream.request;
  request.http2 = true;
  request.method = beast::http::string_to_verb(request.method_text);
  request.path = target_path(request.target);
  record_host(request, stream.authority ? std::optional<std::string_view>(*stream.authority) : std::nullopt);
  stream.head_only = request.method == beast::http::verb::head;
  std::optional<Response> early = service_.screen(request);
  if (!early) {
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
    } else if (!stream.lease.cover(static_cast<std::size_t>(declared))) {
      early = Response::empty(503);
      service_.finish(request, *early);
    }
  }
  if (early) {
    submit_reply(stream, std::move(*early));
    stream.state = State::replied;
    return;
  }
  stream.state = State::body;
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
                 asio::bind_cancellation_slot(
                     stream.cancel.slot(), [this, id](std::exception_ptr failure, Response reply) {
                       --handlers_running_;
                       Stream* done = find(id);
                       if (failure) {
                         report_fault(report_, handler_label(done->request), failure);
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

void Http2Connection::watch_idle() {
  const bool working = std::any_of(streams_.begin(), streams_.end(),
                                   [](const auto& entry) { return entry.second->state != State::head; });
  const Phase phase = working ? Phase::working : streams_.empty() ? Phase::idle : Phase::heads;
  if (phase == phase_) {
    return;
  }
  phase_ = phase;
  if (phase == Phase::idle) {
    watch_.expire_after(session::idle_time_limit);
  } else if (phase == Phase::heads) {
    watch_.expire_after(session::head_time_limit);
  } else {
    watch_.disarm();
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
    watch_idle();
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
  watch_idle();
  start_ready_handlers();
  wake();
  std::vector<char> buffer(session::read_chunk);
  while (alive && !stopping_ && nghttp2_session_want_read(session_) != 0) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      peer_gone = true;
      break;
    }
    alive = feed(std::string_view(buffer.data(), n));
    watch_idle();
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
    stream->lease = BodyLease(connection.bodies_);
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
  if (stream == nullptr) {
    return 0;
  }
  connection.on_event(*stream, Field{std::string_view(reinterpret_cast<const char*>(name), namelen),
                                     std::string_view(reinterpret_cast<const char*>(value), valuelen)});
  // A header list past the limit ends its stream at once: nghttp2 resets it (INTERNAL_ERROR) and decodes the
  // rest of the block only to keep its table, without checking or handing over each field. Answering it
  // after the whole block instead lets one large table entry, referred to by thousands of one-byte
  // references, cost 4 KB of checking per byte received.
  return stream->head_too_large ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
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

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, const Service& service, std::string_view received,
                                  const FaultReport& report, BodyBudget* bodies, session::Watch& watch) {
  Http2Connection connection(socket, service, report, bodies, watch, co_await asio::this_coro::executor);
  co_await connection.run(received);
}

}  // namespace web
