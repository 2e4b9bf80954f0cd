// The one byte-stream interface behind which the outbound layers stack: TCP, TLS over TCP, TLS over a
// CONNECT tunnel (itself over TCP or TLS). The HTTP engine reads and writes through AnyStream, which owns
// the top layer and models Asio's AsyncReadStream and AsyncWriteStream.
//
// Every operation honours the cancellation slot of its completion handler (terminal cancellation): the
// operation then completes with operation_aborted and the stream must be dropped.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace http_client {

// Up to eight buffers of one gathered write (more are written by later calls).
struct ConstBuffers {
  std::array<boost::asio::const_buffer, 8> items{};
  std::size_t count = 0;

  const boost::asio::const_buffer* begin() const noexcept { return items.data(); }
  const boost::asio::const_buffer* end() const noexcept { return items.data() + count; }
};

// One layer of the stack. Each layer implements every operation itself, from its own state and the layer
// it owns below; nothing below a layer is reachable through this interface.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Completes with true when the bytes waited for are readable, false when the time came first.
  using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code, bool)>;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Stream() = default;
  virtual executor_type get_executor() noexcept = 0;
  // Reads at least one byte into `buffer` (or fails: end of stream is boost::asio::error::eof).
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  // Writes at least one byte of `buffers`.
  virtual void write_some(ConstBuffers buffers, IoHandler handler) = 0;

  // Beside read and write, a layer answers four questions that no read can: a read either waits or takes
  // bytes, and the callers below need neither. The body reader asks how much is there (readable_now) and
  // waits for a count of bytes (wait_readable, end_waits), so that a peer that sends small segments wakes
  // it once per piece instead of once per segment; the pool asks whether an idle connection is still
  // usable (idle_and_open) without taking a byte from it. Each is answered by the layer itself: a TLS layer
  // counts the bytes it holds decrypted or undecrypted as well as what is below it, which nothing outside
  // it can see.

  // Bytes that a read would give at once without waiting (a lower bound).
  virtual std::size_t readable_now() noexcept = 0;
  // Waits until at least `bytes` bytes can be read at once, or the stream ends or fails (true; a read then
  // meets the end or the error), or until `until` (false). A layer that cannot wait for a count of bytes
  // completes with false at once (as this default does). Fails with the stream's error, or operation_aborted
  // when cancelled.
  virtual void wait_readable(std::size_t bytes, TimePoint until, WaitHandler handler);
  // Ends what wait_readable() leaves set for the next wait; called when the reader stops waiting on this
  // stream (before the connection idles in the pool). Apart from the wait, since the TCP layer keeps its
  // receive low-water mark from one wait to the next of the same size: one system call less per piece.
  virtual void end_waits() noexcept {}
  // Whether an idle connection can carry another request: the peer has neither closed it nor sent anything
  // (anything sent while idle, a close alert included, means it is going away). Never waits.
  virtual bool idle_and_open() noexcept = 0;
};

// The kernel's own path out of a bare TCP connection: received bytes moved into a pipe without passing
// through this process. Only the TCP layer has one, and it is of use only while no layer is stacked on it
// (nothing else then sees the socket's bytes): the builder of a connection keeps it beside the stack it
// built (Conn::splice) only then. It belongs to its TCP layer and lives as long as that layer.
class SocketSplice {
 public:
  virtual ~SocketSplice() = default;
  // Moves at least one received byte, at most `max`, into the pipe whose write end is `pipe`, waiting until
  // the stream has some. Completes with the count; boost::asio::error::eof when the stream has ended, and
  // would_block when bytes are there but the pipe does not take them (it is full, or, rarely, the kernel
  // cannot take their pages just then): nothing moved. Fails with the stream's error, or operation_aborted
  // when cancelled.
  virtual void splice_some(int pipe, std::size_t max, Stream::IoHandler handler) = 0;
};

// SocketSplice::splice_some as an Asio operation: completes with (error_code, std::size_t).
template <class Token>
auto async_splice_some(SocketSplice& splice, int pipe, std::size_t max, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [](auto handler, SocketSplice* splice, int pipe, std::size_t max) {
        splice->splice_some(pipe, max, Stream::IoHandler(std::move(handler)));
      },
      token, &splice, pipe, max);
}

// Received bytes this process has spliced into pipes so far, over every connection. For tests and
// benchmarks, which show with it which path a download took.
std::uint64_t spliced_bytes() noexcept;

// Owns a stack of layers and exposes it to Asio and Beast algorithms.
class AnyStream {
 public:
  using executor_type = Stream::executor_type;
  using lowest_layer_type = AnyStream;

  AnyStream() = default;
  explicit AnyStream(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  executor_type get_executor() noexcept { return stream_->get_executor(); }
  AnyStream& lowest_layer() noexcept { return *this; }
  const AnyStream& lowest_layer() const noexcept { return *this; }

  Stream& layer() noexcept { return *stream_; }
  bool valid() const noexcept { return stream_ != nullptr; }
  std::unique_ptr<Stream> release() noexcept { return std::move(stream_); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) {
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Stream* stream, boost::asio::mutable_buffer buffer) {
          stream->read_some(buffer, Stream::IoHandler(std::move(handler)));
        },
        token, stream_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() != 0) {
        list.items[list.count++] = b;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, Stream* stream, ConstBuffers list) {
          stream->write_some(list, Stream::IoHandler(std::move(handler)));
        },
        token, stream_.get(), list);
  }

  // Stream::wait_readable as an Asio operation: completes with (error_code, bool readable).
  template <class Token>
  auto async_wait_readable(std::size_t bytes, Stream::TimePoint until, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, bool)>(
        [](auto handler, Stream* stream, std::size_t bytes, Stream::TimePoint until) {
          stream->wait_readable(bytes, until, Stream::WaitHandler(std::move(handler)));
        },
        token, stream_.get(), bytes, until);
  }

 private:
  std::unique_ptr<Stream> stream_;
};

// A TCP layer over a connected socket. It waits for a count of bytes through the socket's receive
// low-water mark.
std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket);
// The same with the layer's splice path (owned by the layer), none where the system cannot splice.
struct TcpLayer {
  std::unique_ptr<Stream> stream;
  SocketSplice* splice = nullptr;
};
TcpLayer make_tcp_layer(boost::asio::ip::tcp::socket socket);

}  // namespace http_client
