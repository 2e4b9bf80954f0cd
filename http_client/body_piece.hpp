// A piece of a response body on its way into a file: the body reader gives it (EngineBody::next_piece) and
// BytesStream::write_to() writes it. Inside the client only; a caller hands the body a FileSink instead.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

#include "http_client/body.hpp"
#include "lib/sys/zero_copy.hpp"

namespace http_client {

// A piece of a response body as next_piece() gives it to BytesStream::write_to(): bytes in memory, or bytes
// that the reader moved inside the kernel, where they wait to be moved on into the file. The reader puts no
// later piece where a piece that the writer still holds waits; the writer moves a piece on before it drops
// it.
class BodyPiece {
 public:
  BodyPiece() = default;
  explicit BodyPiece(Bytes bytes) : bytes_(std::move(bytes)) {}
  // For the body reader: the first `size` bytes that `pipe` holds.
  static BodyPiece in_pipe(std::shared_ptr<const sys::Pipe> pipe, std::size_t size);

  std::size_t size() const noexcept { return pipe_ ? piped_ : bytes_.size(); }
  // Blocking (run it on the pool for blocking work): writes the whole piece into the file open as `file` at
  // its position, from memory or moved on from inside the kernel. Fails with the system's error; a write
  // that takes no byte fails with boost::asio::error::eof.
  boost::system::error_code write_to(int file) const noexcept;

 private:
  // A piece that waits inside the kernel, moved into the file as a write does.
  boost::system::error_code move_to(int file) const noexcept;

  Bytes bytes_;
  std::shared_ptr<const sys::Pipe> pipe_;
  std::size_t piped_ = 0;
};

}  // namespace http_client
