#include "lib/web/http2_session.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/text/ascii.hpp"
#include "lib/web/handler_runner.hpp"
#include "lib/web/host_check.hpp"
#include "lib/web/http2_connection.hpp"
#include "lib/web/reply_head.hpp"

namespace web {

namespace h2 {

namespace beast = boost::beast;
using session::max_head_size;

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
    if (stream.state != State::body || stream.discard_body) {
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
    stream.closed.notify_all();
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
  // Set before `record_host`, which would otherwise discard the authority passed to it. Method,
  // path and host are all filled in before `screen` sees the request.
  request.http2 = true;
  request.method = beast::http::string_to_verb(request.method_text);
  request.path = target_path(request.target);
  record_host(request, stream.authority ? std::optional<std::string_view>(*stream.authority) : std::nullopt);
  stream.head_only = request.method == beast::http::verb::head;
  std::optional<Response> early = service_.screen(request);
  // A route that reads no body has its data dropped as it arrives: no size limit, nothing buffered.
  stream.discard_body = !early && service_.discards_body(request);
  if (!early && !stream.discard_body) {
    // nghttp2 has checked that a content-length is a number and will check that the data matches it.
    const auto length = request.headers.find(beast::http::field::content_length);
    std::uint64_t declared = 0;
    // `from_chars` leaves `declared` at 0 when the number overflows, so "99999999999999999999"
    // would look like an empty body; the maximum value sends it to the size check instead. Without
    // a content-length it stays 0 and the Data events do the counting.
    if (length != request.headers.end() &&
        std::from_chars(length->value().data(), length->value().data() + length->value().size(), declared)
                .ec == std::errc::result_out_of_range) {
      declared = UINT64_MAX;
    }
    if (declared > max_body_size) {
      early = body_too_large();
      // The declared size is reserved before any body arrives, so a request the budget cannot
      // cover is refused on its head. The cast comes after the limit check.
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
  // The reply moves into the stream because nghttp2 reads its body later, piece by piece, long
  // after this call has returned.
  stream.reply = std::move(reply);
  stream.reply_sent = 0;
  const bool no_content = status_without_content(stream.reply.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(stream.reply.status));
  for (const auto& field : stream.reply.headers) {
    // HTTP/2 forbids connection-specific fields and requires lowercase names, so the former are
    // skipped and the rest converted.
    if (is_connection_field(field.name_string())) {
      continue;
    }
    fields.emplace_back(text::to_ascii_lower(field.name_string()), std::string(field.value()));
  }
  if (!no_content) {
    // Sent for HEAD too, giving the size of the body that is left out.
    fields.emplace_back("content-length", std::to_string(stream.reply.body.size()));
  }
  fields.emplace_back("date", http_date());
  // The entries point into the strings of `fields`, so `fields` must be complete before this loop:
  // growing it could move them. nghttp2 copies names and values on submission, so both vectors may
  // then go.
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                            reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                            NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  // A plain pointer works because `streams_` holds streams by `unique_ptr`, which keeps their
  // address when the map changes.
  provider.source.ptr = &stream;
  provider.read_callback = &Http2Connection::read_reply;
  // Without a provider nghttp2 ends the stream on the HEADERS frame itself.
  const bool with_body = !stream.head_only && !no_content && !stream.reply.body.empty();
  nghttp2_submit_response(session_, stream.id, nv.data(), nv.size(), with_body ? &provider : nullptr);
}

void Http2Connection::start_handler(Stream& stream) {
  // A route that answers without waiting is answered here and now: its reply then leaves in the same write
  // as what the session had to send anyway (the SETTINGS of a new connection, a WINDOW_UPDATE), instead of
  // in a second small write that the peer's delayed acknowledgement holds back.
  if (std::optional<Response> reply = service_.handle_now(stream.request, report_)) {
    on_event(stream, HandlerDone{std::move(*reply)});
    return;
  }
  ++handlers_running_;
  // `stream` stays in `streams_` until the HandlerDone sent here (see Stream).
  asio::co_spawn(executor_, run_stream_handler(stream),
                 [this, &stream](std::exception_ptr failure, Response reply) {
                   --handlers_running_;
                   if (failure) {
                     // Only running out of memory gets here: the handler's own faults are settled.
                     report_fault(report_, handler_label(stream.request), failure);
                     reply = Response::empty(500);
                   }
                   on_event(stream, HandlerDone{std::move(reply)});
                   wake();
                 });
}

asio::awaitable<Response> Http2Connection::run_stream_handler(Stream& stream) {
  HandlerOutcome outcome =
      co_await run_handler(service_, stream.request, stream.closed.async_wait(asio::use_awaitable));
  co_return settle(outcome, service_, stream.request, report_);
}

void Http2Connection::start_ready_handlers() {
  std::vector<std::int32_t> ready;
  ready.swap(ready_);
  for (const std::int32_t id : ready) {
    // A request and its reset can arrive in one read; the stream is then already erased although
    // its id is still queued.
    if (Stream* stream = find(id)) {
      on_event(*stream, Start{});
    }
  }
}

void Http2Connection::watch_idle() {
  // One stream past its head is enough: stream 1 in `body` and stream 3 in `head` give `working`.
  // A replied stream counts until nghttp2 closes it.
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

}  // namespace h2

boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket& socket, const Service& service,
                                         std::string_view received, const FaultReport& report,
                                         BodyBudget* bodies, session::Watch& watch, TlsSocket* tls) {
  h2::Http2Connection connection(socket, tls, service, report, bodies, watch,
                                 co_await boost::asio::this_coro::executor);
  co_await connection.run(received);
}

}  // namespace web
