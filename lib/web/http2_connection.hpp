// The HTTP/2 connection behind `serve_http2`, internal to lib/web: one nghttp2 server session over the
// connection's socket, its streams and their state machine. http2_session.cpp holds the state machine
// (the stream events and the replies), http2_wire.cpp the session's input and output and nghttp2's
// callbacks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/sys/wake_signal.hpp"
#include "lib/web/body_budget.hpp"
#include "lib/web/fault.hpp"
#include "lib/web/message.hpp"
#include "lib/web/service.hpp"
#include "lib/web/session_support.hpp"
#include "lib/web/tls_socket.hpp"

namespace web::h2 {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr std::uint32_t max_concurrent_streams = 128;

// One HTTP/2 connection driven by an nghttp2 server session. nghttp2's callbacks translate frames (and each
// header field) into stream events; `on_event` is the one place where a stream and its request change.
// Everything runs on the connection's executor, an event loop run by one thread, one at a time: the reader
// (this coroutine), the writer coroutine and the handlers.
class Http2Connection {
 public:
  Http2Connection(tcp::socket& socket, TlsSocket* tls, const Service& service, const FaultReport& report,
                  BodyBudget* bodies, session::Watch& watch, asio::any_io_executor executor)
      : socket_(socket),
        tls_(tls),
        service_(service),
        report_(report),
        bodies_(bodies),
        watch_(watch),
        executor_(std::move(executor)),
        wake_(executor_) {}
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

  // A stream lives in `streams_` from its first HEADERS frame. One whose handler runs (handling, then
  // closed) is erased only by its handler's HandlerDone, so the handler's run may hold it.
  struct Stream {
    explicit Stream(const asio::any_io_executor& executor) : closed(executor) {}

    std::int32_t id = 0;
    State state = State::head;
    Request request;
    std::optional<std::string> authority;
    std::size_t head_size = 0;
    bool head_too_large = false;
    BodyLease lease;                // what the body holds of the service's budget
    bool request_complete = false;  // END_STREAM received
    bool head_only = false;         // HEAD: reply without content
    bool discard_body = false;      // the route reads no body: its data is dropped as it arrives
    Response reply;
    std::size_t reply_sent = 0;
    sys::WakeSignal closed;  // notified when the stream closes while its handler runs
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
  // The run of a stream's handler that waits, against the stream's closing; gives the reply to send.
  asio::awaitable<Response> run_stream_handler(Stream& stream);
  Stream* find(std::int32_t id);
  bool feed(std::string_view bytes);
  void start_ready_handlers();
  void wake() { wake_.notify_all(); }
  // Times what the connection waits for: the idle limit while no stream is open, the head limit while the
  // open streams are all still receiving their heads, none once a request is under way. A limit runs from
  // the change into its phase; frames that change nothing (PING, SETTINGS, more of a head) do not extend it.
  void watch_idle();
  // Whether a submitted reply still has bytes to send.
  bool replies_pending() const;
  // Sends what the session has to send, under the send limit: while a reply has bytes left, the peer must
  // take some within the limit, whether the socket or its flow-control window holds them back.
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

  // Reads and writes go through `tls_` when the connection speaks TLS; cancelling and closing act on the
  // TCP socket underneath in either case.
  tcp::socket& socket_;
  TlsSocket* tls_;
  const Service& service_;
  const FaultReport& report_;
  BodyBudget* bodies_;
  session::Watch& watch_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> ready_;
  asio::any_io_executor executor_;
  sys::WakeSignal wake_;  // wakes the writer and the end of `run`
  std::size_t handlers_running_ = 0;
  bool writer_running_ = false;
  bool stopping_ = false;
  enum class Phase { none, idle, heads, working };
  Phase phase_ = Phase::none;  // what `watch_idle` last timed
};

}  // namespace web::h2
