// Bytes and request bodies.
//
// Bytes: an immutable run of bytes shared by reference count, cheap to copy and to slice. Request bodies
// and response chunks are Bytes.
//
// Body: what a request sends. Either whole bytes held in memory (shared, so a copy kept for a replay costs
// nothing), or a stream of chunks pulled one at a time (which cannot be replayed). A request without a body
// sends an empty whole-bytes body.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/error.hpp"

namespace http_client {

// g++ 12 reports copies of Bytes held in a result inside coroutine frames as possibly uninitialised (under
// AddressSanitizer, and at -O3 in some callers); they are not: every member has an initialiser.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the text's bytes (no copy).
  explicit Bytes(std::string text);
  // Views bytes owned by `owner` (kept alive by every copy and slice).
  Bytes(std::shared_ptr<const void> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  // A view of [offset, offset + count) sharing the same owner; clamped to the bytes held.
  Bytes slice(std::size_t offset, std::size_t count = static_cast<std::size_t>(-1)) const;
  // The owner (null for empty bytes); exposed so that a producer can see whether a consumer still holds
  // a buffer it wants to reuse.
  const std::shared_ptr<const void>& owner() const noexcept { return owner_; }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Whether `buffer` is held by this reference alone, so that its owner may write into it again: every other
// holder (a consumer's Bytes, on any thread) has dropped its reference. use_count() is a relaxed load; the
// acquire fence pairs with the release in the other holders' decrement, so that their reads of the buffer
// happen before the owner's next writes.
template <class T>
bool held_only_here(const std::shared_ptr<T>& buffer) noexcept {
  if (!buffer || buffer.use_count() != 1) {
    return false;
  }
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

// One pull from a body stream: a chunk, none at the end, or the stream's own error.
using BodyItem = std::optional<boost::system::result<Bytes, SourcePtr>>;

// A request body produced chunk by chunk (the multipart form body, a file). The client pulls next() until
// it gives none or an error, from the task that sends the request; next() is never called again after the
// end or an error. An error becomes a Body error of the request.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk (an empty chunk is allowed and skipped), none at the end, or an error.
  virtual boost::asio::awaitable<BodyItem> next() = 0;
  // The next item when it is there without waiting (a chunk of a block already read), so that the puller
  // takes it without suspending; nothing when only next() can give it. Either pull may follow the other.
  virtual std::optional<BodyItem> ready_next() { return std::nullopt; }
  // The exact number of bytes the stream will give, when known in advance.
  virtual std::optional<std::uint64_t> exact_size() const { return std::nullopt; }
};

class Body {
 public:
  // An empty whole-bytes body.
  Body() = default;
  Body(Bytes bytes) : bytes_(std::move(bytes)) {}      // NOLINT(google-explicit-constructor)
  Body(std::string text) : bytes_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  // A streamed body; takes ownership of the stream.
  static Body from_stream(std::unique_ptr<BodyStream> stream);

  bool is_stream() const noexcept { return stream_ != nullptr; }
  // The whole bytes, or null for a streamed body.
  const Bytes* bytes() const noexcept { return stream_ ? nullptr : &bytes_; }
  // A replay copy: the same shared bytes for a whole-bytes body, none for a streamed one.
  std::optional<Body> try_clone() const;
  // The exact length when known: the size of whole bytes, the stream's exact size otherwise.
  std::optional<std::uint64_t> exact_size() const;
  // Gives up the stream of a streamed body (null for whole bytes); the body is then empty.
  std::unique_ptr<BodyStream> take_stream() noexcept { return std::move(stream_); }

 private:
  Bytes bytes_;
  std::unique_ptr<BodyStream> stream_;
};

}  // namespace http_client
