#include "http_client/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <tuple>
#include <utility>

#include "lib/sys/sockets.hpp"

namespace http_client {

namespace net = boost::asio;

namespace {

// A socket BIO like OpenSSL's own, except that it writes with sys::send_quietly (on a socket prepared by
// sys::suppress_sigpipe): a write to a peer that has gone away fails with EPIPE instead of raising SIGPIPE
// in whatever program runs the client. The descriptor is the
// BIO's data; the BIO never closes it (the socket does).
int quiet_socket_fd(BIO* bio) noexcept {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int quiet_socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = sys::send_quietly(quiet_socket_fd(bio), data, static_cast<std::size_t>(size));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    }
    return -1;
  }
  return static_cast<int>(n);
}

int quiet_socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(quiet_socket_fd(bio), data, static_cast<std::size_t>(size), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    }
    return -1;
  }
  if (n == 0) {
    // Lets the record layer tell the peer's close from a read that failed.
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  }
  return static_cast<int>(n);
}

long quiet_socket_ctrl(BIO* bio, int command, long, void* out) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_C_GET_FD:
      if (out != nullptr) {
        *static_cast<int*>(out) = quiet_socket_fd(bio);
      }
      return quiet_socket_fd(bio);
    default:
      return 0;
  }
}

int quiet_socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method, made once per process (null if OpenSSL could not make it).
const BIO_METHOD* quiet_socket_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m == nullptr || BIO_meth_set_write(m, quiet_socket_write) != 1 ||
        BIO_meth_set_read(m, quiet_socket_read) != 1 || BIO_meth_set_ctrl(m, quiet_socket_ctrl) != 1 ||
        BIO_meth_set_create(m, quiet_socket_create) != 1) {
      BIO_meth_free(m);
      return static_cast<BIO_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// A BIO over the socket `fd`, or null.
BIO* quiet_socket_bio(int fd) {
  if (!sys::suppress_sigpipe(fd)) {
    return nullptr;
  }
  const BIO_METHOD* method = quiet_socket_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  }
  return bio;
}

// The read buffer of a TLS connection on a socket: several records arrive with one read.
constexpr long kTlsReadBuffer = 64 * 1024;

// TLS directly on a TCP socket: OpenSSL reads and writes the (non-blocking) socket itself, and the stream
// waits for readiness through Asio. One copy less than a TLS layer over another stream, and several records
// per read.
class SocketTlsStream final : public TlsLayer {
 public:
  SocketTlsStream(net::ip::tcp::socket socket, SSL_CTX* ctx, bool nodelay)
      : socket_(std::move(socket)), ssl_(SSL_new(ctx)), nodelay_(nodelay) {}
  ~SocketTlsStream() override {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }
  SocketTlsStream(const SocketTlsStream&) = delete;
  SocketTlsStream& operator=(const SocketTlsStream&) = delete;

  // Attaches the socket; false when OpenSSL could not set up the connection.
  bool prepare() {
    if (ssl_ == nullptr) {
      return false;
    }
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
      return false;
    }
    BIO* bio = quiet_socket_bio(static_cast<int>(socket_.native_handle()));
    if (bio == nullptr) {
      return false;
    }
    SSL_set_bio(ssl_, bio, bio);  // the connection owns the BIO from here on
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_default_read_buffer_len(ssl_, kTlsReadBuffer);
    // A peer that closes without a close_notify alert ends the stream like a clean close: the HTTP framing
    // (length, chunks) decides whether the data was complete.
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    return true;
  }

  SSL* native_handle() noexcept override { return ssl_; }

  net::awaitable<boost::system::error_code> handshake() override {
    while (true) {
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      if (rc == 1) {
        co_return boost::system::error_code();
      }
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        auto [ec] = co_await socket_.async_wait(
            err == SSL_ERROR_WANT_READ ? net::socket_base::wait_read : net::socket_base::wait_write,
            net::as_tuple(net::use_awaitable));
        if (ec) {
          co_return ec;
        }
        continue;
      }
      co_return failure(err);
    }
  }

  boost::system::error_code handshake_done() noexcept override {
    boost::system::error_code ec;
    if (!nodelay_) {
      socket_.set_option(net::ip::tcp::no_delay(false), ec);
    }
    return ec;
  }

  executor_type get_executor() noexcept override { return socket_.get_executor(); }

  void read_some(net::mutable_buffer buffer, IoHandler handler) override {
    Op{this, socket_.get_executor(), buffer.data(), nullptr, buffer.size(), std::move(handler)}.run(true);
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    // One buffer per call: OpenSSL writes whole records from one contiguous buffer.
    const net::const_buffer first = buffers.count > 0 ? buffers.items[0] : net::const_buffer();
    Op{this, socket_.get_executor(), nullptr, first.data(), first.size(), std::move(handler)}.run(true);
  }

  std::size_t readable_now() noexcept override {
    const int pending = SSL_pending(ssl_);
    if (pending > 0) {
      return static_cast<std::size_t>(pending);
    }
    // Records read ahead but not yet decrypted.
    if (SSL_has_pending(ssl_) == 1) {
      return 1;
    }
    boost::system::error_code ec;
    const std::size_t raw = socket_.available(ec);
    return ec ? 0 : raw;
  }

  bool idle_and_open() noexcept override {
    if (SSL_has_pending(ssl_) == 1) {
      return false;
    }
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  // One read or write, retried whenever the socket becomes ready. A call moves as many records as it can
  // without waiting: a write goes on until the buffer is sent or the socket is full, a read until the buffer
  // is full or no record read ahead is left. Once it has moved bytes, it reports them and leaves any failure
  // it meets after them to the next call.
  struct Op {
    SocketTlsStream* self;
    executor_type io_executor;  // the socket's
    void* read_to;
    const void* write_from;
    std::size_t size;
    IoHandler handler;

    void run(bool first) {
      if (size == 0) {
        return complete(boost::system::error_code(), 0, first);
      }
      std::optional<boost::system::error_code>& deferred =
          read_to != nullptr ? self->deferred_read_failure_ : self->deferred_write_failure_;
      if (deferred) {
        return complete(*std::exchange(deferred, std::nullopt), 0, first);
      }
      std::size_t done = 0;
      while (true) {
        std::size_t n = 0;
        ERR_clear_error();
        const int rc =
            read_to != nullptr
                ? SSL_read_ex(self->ssl_, static_cast<char*>(read_to) + done, size - done, &n)
                : SSL_write_ex(self->ssl_, static_cast<const char*>(write_from) + done, size - done, &n);
        if (rc == 1) {
          done += n;
          const bool more = done < size && (write_from != nullptr || SSL_pending(self->ssl_) > 0 ||
                                            SSL_has_pending(self->ssl_) == 1);
          if (more) {
            continue;
          }
          return complete(boost::system::error_code(), done, first);
        }
        const int err = SSL_get_error(self->ssl_, rc);
        const bool not_now = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        if (done > 0) {
          if (!not_now) {
            deferred = err == SSL_ERROR_ZERO_RETURN ? net::error::eof : self->failure(err);
          }
          return complete(boost::system::error_code(), done, first);
        }
        if (not_now) {
          auto slot = net::get_associated_cancellation_slot(handler);
          auto& socket = self->socket_;
          socket.async_wait(
              err == SSL_ERROR_WANT_READ ? net::socket_base::wait_read : net::socket_base::wait_write,
              net::bind_cancellation_slot(slot,
                                          [op = std::move(*this)](boost::system::error_code ec) mutable {
                                            if (ec) {
                                              op.complete(ec, 0, false);
                                            } else {
                                              op.run(false);
                                            }
                                          }));
          return;
        }
        if (err == SSL_ERROR_ZERO_RETURN) {
          return complete(net::error::eof, 0, first);
        }
        return complete(self->failure(err), 0, first);
      }
    }

    // Completes on the handler's executor; never inside the initiating call.
    void complete(boost::system::error_code ec, std::size_t n, bool first) {
      auto executor = net::get_associated_executor(handler, io_executor);
      auto call =
          net::bind_executor(executor, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
      if (first) {
        net::post(io_executor, std::move(call));
      } else {
        net::dispatch(std::move(call));
      }
    }
  };

  boost::system::error_code failure(int err) const {
    if (err == SSL_ERROR_SYSCALL && errno != 0) {
      return boost::system::error_code(errno, boost::system::system_category());
    }
    const unsigned long code = ERR_get_error();
    if (code == 0) {
      return net::error::eof;
    }
    return boost::system::error_code(static_cast<int>(code), net::error::get_ssl_category());
  }

  net::ip::tcp::socket socket_;
  SSL* ssl_;
  bool nodelay_;  // the no-delay option after the handshake
  // A failure met after a call had already moved bytes, reported by the next call in that direction.
  std::optional<boost::system::error_code> deferred_read_failure_;
  std::optional<boost::system::error_code> deferred_write_failure_;
};

class TlsStream final : public TlsLayer {
 public:
  TlsStream(std::unique_ptr<Stream> inner, net::ssl::context& ctx) : ssl_(AnyStream(std::move(inner)), ctx) {}

  SSL* native_handle() noexcept override { return ssl_.native_handle(); }

  net::awaitable<boost::system::error_code> handshake() override {
    auto [ec] =
        co_await ssl_.async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
    co_return ec;
  }

  executor_type get_executor() noexcept override { return ssl_.get_executor(); }

  void read_some(net::mutable_buffer buffer, IoHandler handler) override {
    // A peer that closes without a close_notify alert ends the stream like a clean close: the HTTP framing
    // (length, chunks) decides whether the data was complete.
    ssl_.async_read_some(buffer,
                         [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                           if (ec == net::ssl::error::stream_truncated) {
                             ec = net::error::eof;
                           }
                           std::move(handler)(ec, n);
                         });
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    ssl_.async_write_some(buffers, std::move(handler));
  }

  std::size_t readable_now() noexcept override {
    const int pending = SSL_pending(ssl_.native_handle());
    return static_cast<std::size_t>(pending > 0 ? pending : 0) + ssl_.next_layer().layer().readable_now();
  }

  bool idle_and_open() noexcept override {
    return SSL_has_pending(ssl_.native_handle()) != 1 && ssl_.next_layer().layer().idle_and_open();
  }

 private:
  net::ssl::stream<AnyStream> ssl_;
};
}  // namespace

std::optional<std::string> TlsLayer::peer_certificate_der() noexcept {
  X509* cert = SSL_get1_peer_certificate(native_handle());
  if (cert == nullptr) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  if (size <= 0) {
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

std::unique_ptr<TlsLayer> tls_on_socket(net::ip::tcp::socket socket, SSL_CTX* context, bool nodelay) {
  auto layer = std::make_unique<SocketTlsStream>(std::move(socket), context, nodelay);
  if (!layer->prepare()) {
    return nullptr;
  }
  return layer;
}

std::unique_ptr<TlsLayer> tls_over_stream(std::unique_ptr<Stream> inner, net::ssl::context& context) {
  return std::make_unique<TlsStream>(std::move(inner), context);
}

}  // namespace http_client
