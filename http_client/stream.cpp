#include "http_client/stream.hpp"

namespace http_client {

namespace {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept override { return socket_.get_executor(); }

  void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }

  std::size_t available() noexcept override {
    boost::system::error_code ec;
    const std::size_t n = socket_.available(ec);
    return ec ? 0 : n;
  }

  boost::asio::ip::tcp::socket& socket() noexcept override { return socket_; }
  bool is_bare_tcp() const noexcept override { return true; }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace http_client
