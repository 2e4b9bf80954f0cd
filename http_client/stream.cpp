#include "http_client/stream.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>

#include "lib/sys/sockets.hpp"
#include "lib/sys/zero_copy.hpp"

namespace http_client {

namespace net = boost::asio;

void Stream::wait_readable(std::size_t, TimePoint, WaitHandler handler) {
  net::post(get_executor(), net::append(std::move(handler), boost::system::error_code(), false));
}

namespace {

std::atomic<std::uint64_t> g_spliced{0};

boost::system::error_code last_error() noexcept {
  return boost::system::error_code(errno, boost::system::system_category());
}

class TcpStream final : public Stream, public SocketSplice {
 public:
  explicit TcpStream(net::ip::tcp::socket socket)
      : socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  executor_type get_executor() noexcept override { return socket_.get_executor(); }

  void read_some(net::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

  std::size_t readable_now() noexcept override {
    boost::system::error_code ec;
    const std::size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }

  // The receive low-water mark lets the socket sleep until the bytes waited for are all there (or the
  // stream ends). It stays set after a wait that saw the bytes, so that the next wait of the same size
  // costs no system call; a wait that ran out of time and end_waits() set it back to 1.
  void wait_readable(std::size_t bytes, TimePoint until, WaitHandler handler) override {
    set_low_water(bytes);
    timer_.expires_at(until);
    auto slot = net::get_associated_cancellation_slot(handler);
    auto executor = net::get_associated_executor(handler, socket_.get_executor());
    net::experimental::make_parallel_group(socket_.async_wait(net::socket_base::wait_read, net::deferred),
                                           timer_.async_wait(net::deferred))
        .async_wait(net::experimental::wait_for_one(),
                    net::bind_cancellation_slot(
                        slot, net::bind_executor(executor, [this, handler = std::move(handler)](
                                                               std::array<std::size_t, 2> order,
                                                               boost::system::error_code ready,
                                                               boost::system::error_code late) mutable {
                          if (order[0] == 1 && late) {
                            std::move(handler)(late, false);  // cancelled: the stream may be gone
                            return;
                          }
                          if (order[0] == 1) {
                            // The time is up: reads wait as usual again.
                            set_low_water(1);
                            std::move(handler)(boost::system::error_code(), false);
                            return;
                          }
                          std::move(handler)(ready, !ready);
                        })));
  }

  void end_waits() noexcept override { set_low_water(1); }

  // Tries at once; waits for the socket's readiness only when it has nothing (a full pipe ends the call
  // instead: only its reader can make room).
  void splice_some(int pipe, std::size_t max, IoHandler handler) override {
    boost::system::error_code ec = make_non_blocking();
    std::size_t moved = 0;
    if (!ec) {
      ssize_t n = sys::splice_socket_to_pipe(socket_.native_handle(), pipe, max);
      // Bytes that arrived right after the first try are taken: only a second refusal with bytes there
      // means that the pipe is full.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && readable_now() > 0) {
        n = sys::splice_socket_to_pipe(socket_.native_handle(), pipe, max);
      }
      if (n > 0) {
        moved = static_cast<std::size_t>(n);
        g_spliced.fetch_add(moved, std::memory_order_relaxed);
      } else if (n == 0) {
        ec = net::error::eof;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = last_error();
      } else if (readable_now() > 0) {
        ec = net::error::would_block;
      } else {
        await_ready(net::socket_base::wait_read, std::move(handler),
                    [this, pipe, max](IoHandler next) { splice_some(pipe, max, std::move(next)); });
        return;
      }
    }
    net::post(get_executor(), net::append(std::move(handler), ec, moved));
  }

  bool idle_and_open() noexcept override {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  // The kernel calls need the descriptor itself non-blocking (Asio sets it so on its first asynchronous
  // operation; this makes sure of it).
  boost::system::error_code make_non_blocking() noexcept {
    boost::system::error_code ec;
    if (!socket_.native_non_blocking()) {
      socket_.native_non_blocking(true, ec);
    }
    return ec;
  }

  // Waits until the socket is ready for `what`, then hands `handler` to `retry`; a failed or cancelled
  // wait completes `handler` with its error. The wait keeps the handler's executor and cancellation slot.
  template <class Retry>
  void await_ready(net::socket_base::wait_type what, IoHandler handler, Retry retry) {
    auto slot = net::get_associated_cancellation_slot(handler);
    auto executor = net::get_associated_executor(handler, socket_.get_executor());
    socket_.async_wait(
        what, net::bind_cancellation_slot(
                  slot, net::bind_executor(executor, [handler = std::move(handler), retry = std::move(retry)](
                                                         boost::system::error_code ec) mutable {
                    if (ec) {
                      std::move(handler)(ec, std::size_t{0});
                      return;
                    }
                    retry(std::move(handler));
                  })));
  }

  void set_low_water(std::size_t bytes) noexcept {
    if (bytes == low_water_ || !socket_.is_open()) {
      return;
    }
    if (sys::set_receive_low_water(socket_.native_handle(), bytes)) {
      low_water_ = bytes;
    }
  }

  net::ip::tcp::socket socket_;
  net::steady_timer timer_;
  std::size_t low_water_ = 1;  // the socket's receive low-water mark
};

}  // namespace

std::uint64_t spliced_bytes() noexcept {
  return g_spliced.load(std::memory_order_relaxed);
}

std::unique_ptr<Stream> make_tcp_stream(net::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

TcpLayer make_tcp_layer(net::ip::tcp::socket socket) {
  auto layer = std::make_unique<TcpStream>(std::move(socket));
  SocketSplice* splice = sys::zero_copy_available() ? layer.get() : nullptr;
  return TcpLayer{std::move(layer), splice};
}

}  // namespace http_client
