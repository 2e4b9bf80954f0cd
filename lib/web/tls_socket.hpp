// A connection's socket once it speaks TLS: the accepted tcp::socket (still owned by the connection) under
// an OpenSSL stream, with the members the HTTP/1.1 session asks of a socket (see http1_session.hpp).
// Cancelling and closing act on the TCP socket underneath, which ends any TLS operation waiting on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <utility>

namespace web {

class TlsSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsSocket(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& context)
      : stream_(socket, context) {}

  executor_type get_executor() { return stream_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

  void cancel(boost::system::error_code& ec) { stream_.next_layer().cancel(ec); }
  // Ends the sending side of the TCP connection after what was written. No close_notify alert is sent:
  // every reply's end is known from its framing, so the peer loses nothing.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec) {
    stream_.next_layer().shutdown(what, ec);
  }
  void close(boost::system::error_code& ec) { stream_.next_layer().close(ec); }

  boost::asio::ip::tcp::socket& tcp() { return stream_.next_layer(); }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>& stream() { return stream_; }

 private:
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream_;
};

// Gives the server's TLS context for a connection that opens with a TLS handshake, or none when the user
// has installed no certificate (the connection is then closed at once). Called on the connection's loop.
using TlsContextSource = std::function<boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>>()>;

}  // namespace web
