/*
 * Makes shared byte runs and the request bodies built on them; the stream pointer alone decides
 * whether a body counts as streamed.
 */
#include "http_client/body.hpp"

#include <algorithm>

namespace http_client {

Bytes::Bytes(std::string text) {
  if (text.empty()) {
    return;
  }
  auto owner = std::make_shared<const std::string>(std::move(text));
  // Taken after the move, since a short text lives inside the string object itself and its address
  // changes.
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

Bytes Bytes::slice(std::size_t offset, std::size_t count) const {
  // Clamping the offset first keeps size_ - begin from wrapping: of 10 bytes, slice(8, 5) gives 2.
  const std::size_t begin = std::min(offset, size_);
  const std::size_t length = std::min(count, size_ - begin);
  if (length == 0) {
    return Bytes();
  }
  return Bytes(owner_, data_ + begin, length);
}

Body Body::from_stream(std::unique_ptr<BodyStream> stream) {
  Body body;
  body.stream_ = std::move(stream);
  return body;
}

std::optional<Body> Body::try_clone() const {
  if (stream_) {
    return std::nullopt;
  }
  return Body(bytes_);
}

std::optional<std::uint64_t> Body::exact_size() const {
  if (stream_) {
    return stream_->exact_size();
  }
  return bytes_.size();
}

}  // namespace http_client
