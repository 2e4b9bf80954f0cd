// A connection's socket once it speaks TLS: the accepted tcp::socket (still owned by the connection) under
// an OpenSSL stream, with the members the HTTP/1.1 session asks of a socket (see http1_session.hpp).
// Cancelling and closing act on the TCP socket underneath, which ends any TLS operation waiting on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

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
  // OpenSSL's stream encrypts one buffer per write: pieces that fit one record (a reply's head and body)
  // are gathered first, so that they leave in one record and one send instead of two, the second held
  // back by the peer's delayed acknowledgement. The count written is of the pieces' bytes, as for any
  // write of a sequence.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (total <= gather_limit &&
        std::next(boost::asio::buffer_sequence_begin(buffers)) != boost::asio::buffer_sequence_end(buffers)) {
      gathered_.resize(total);
      boost::asio::buffer_copy(boost::asio::buffer(gathered_), buffers);
      return stream_.async_write_some(boost::asio::buffer(gathered_), std::forward<Token>(token));
    }
    // A larger write goes out a piece at a time, from its first piece that is not empty.
    boost::asio::const_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = boost::asio::const_buffer(*it);
      if (first.size() != 0) {
        break;
      }
    }
    return stream_.async_write_some(first, std::forward<Token>(token));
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
  // The largest plaintext of one TLS record.
  static constexpr std::size_t gather_limit = 16 * 1024;

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream_;
  std::vector<char> gathered_;  // what the write in progress sends
};

// Gives the server's TLS context for a connection that opens with a TLS handshake, or none when the user
// has installed no certificate (the connection is then closed at once). Called on the connection's loop.
using TlsContextSource = std::function<boost::asio::awaitable<std::shared_ptr<boost::asio::ssl::context>>()>;

}  // namespace web
