/*
 * Writes one piece of a response body into a file, either from memory with a loop of blocking
 * writes or by splicing it out of the pipe that holds it.
 */
#include "http_client/body_piece.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>

namespace http_client {

namespace net = boost::asio;

BodyPiece BodyPiece::in_pipe(std::shared_ptr<const sys::Pipe> pipe, std::size_t size) {
  BodyPiece piece;
  piece.pipe_ = std::move(pipe);
  piece.piped_ = size;
  return piece;
}

boost::system::error_code BodyPiece::write_to(int file) const noexcept {
  if (pipe_) {
    return move_to(file);
  }
  const char* data = bytes_.data();
  std::size_t size = bytes_.size();
  while (size > 0) {
    const ssize_t n = ::write(file, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {errno, boost::system::system_category()};
    }
    if (n == 0) {
      return net::error::eof;
    }
    // A write may take part of the data: of 100 bytes with 60 taken, the next turn offers the last
    // 40.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

boost::system::error_code BodyPiece::move_to(int file) const noexcept {
  return sys::splice_pipe_to_file(pipe_->read_end(), file, piped_);
}

}  // namespace http_client
