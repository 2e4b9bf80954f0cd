#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/web/http2_connection.hpp"

namespace web::h2 {

using boost::system::error_code;
using session::max_head_size;
using session::use_tuple;

bool Http2Connection::feed(std::string_view bytes) {
  // The callbacks run inside this call, so `streams_` and `ready_` are up to date when it returns.
  // The count needs no check: nghttp2 takes all input unless a callback pauses it, and none here
  // does.
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    // This queues a GOAWAY. Returning false stops the reader, while the writer goes on to send it.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  return true;
}

bool Http2Connection::replies_pending() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second->state == State::replied; });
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
    if (!replies_pending()) {
      watch_.sent();
    }
    if (out.empty()) {
      if (stopping_ ||
          (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        break;
      }
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    // A peer that takes no byte of it within the send limit ends the connection.
    error_code failed;
    if (tls_ != nullptr) {
      failed = co_await session::write_watched(*tls_, asio::buffer(out), watch_);
    } else {
      failed = co_await session::write_watched(socket_, asio::buffer(out), watch_);
    }
    if (failed) {
      stopping_ = true;
    }
    // Replies that still have bytes to send wait for the peer to take them (to open its flow-control
    // window): the send limit runs from the last bytes it took.
    if (replies_pending()) {
      watch_.sending();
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
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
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
    error_code ec;
    std::size_t n = 0;
    if (tls_ != nullptr) {
      std::tie(ec, n) = co_await tls_->async_read_some(asio::buffer(buffer), use_tuple);
    } else {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
    }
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
    auto stream = std::make_unique<Stream>(connection.executor_);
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
  // HeadersDone has to come first. A GET whose HEADERS frame carries END_STREAM goes from `head`
  // to `body` to `ready` within this call; in the reverse order it would stay in `body` and its
  // handler would not start.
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
  // This happens with a 413 sent on the declared length, for example, while the peer is still
  // uploading.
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
  // `length` is what nghttp2 allows for this frame. A body of 40000 bytes read with a length of
  // 16384 goes out as 16384, 16384 and 7232.
  const std::size_t n = std::min(length, body.size() - stream.reply_sent);
  std::copy_n(body.data() + stream.reply_sent, n, buf);
  stream.reply_sent += n;
  // The end is flagged together with the last bytes, so no empty DATA frame has to follow.
  if (stream.reply_sent == body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace web::h2
