#include "http_client/response.hpp"

#include <type_traits>

#include "http_client/deadline.hpp"

namespace http_client {

namespace net = boost::asio;

Response::Response(ResponseHead head, std::unique_ptr<EngineBody> body, url::Url url,
                   std::optional<std::chrono::steady_clock::time_point> total_deadline,
                   std::optional<std::chrono::steady_clock::duration> read_limit)
    : head_(std::move(head)),
      body_(std::move(body)),
      url_(std::move(url)),
      total_deadline_(total_deadline),
      read_limit_(read_limit) {}

std::optional<std::uint64_t> Response::content_length() const noexcept {
  if (!body_) {
    return std::nullopt;
  }
  return body_->exact_size();
}

BytesStream Response::bytes_stream() && {
  BytesStream stream;
  stream.body_ = std::move(body_);
  stream.total_deadline_ = total_deadline_;
  stream.read_limit_ = read_limit_;
  stream.done_ = stream.body_ == nullptr;
  return stream;
}

// One piece from the engine's body through `read()`, with the stream's time limits: the read timer starts
// with the first poll and again after every piece. At the end or an error the stream lets go of the body.
template <class Item, class Read>
net::awaitable<Item> BytesStream::pull(Read read) {
  if (done_) {
    co_return std::nullopt;
  }
  typename std::invoke_result_t<Read>::value_type item;
  const bool timed = total_deadline_ || read_limit_;
  if (!timed) {
    item = co_await read();
  } else {
    if (read_limit_ && !read_deadline_) {
      read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
    }
    auto outcome = co_await detail::with_deadline(read(), detail::earliest(total_deadline_, read_deadline_));
    if (!outcome) {
      end();
      co_return Item(decode(body(timed_out()).as_source()));
    }
    item = std::move(*outcome);
  }
  if (!item) {
    end();
    co_return std::nullopt;
  }
  if (!*item) {
    end();
    co_return Item(decode(timed ? body(item->error()).as_source() : item->error()));
  }
  if (read_limit_) {
    read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
  }
  co_return Item(std::move(**item));
}

void BytesStream::end() noexcept {
  done_ = true;
  body_.reset();
}

net::awaitable<BytesStream::Item> BytesStream::next() {
  return pull<Item>([this] { return body_->next(); });
}

net::awaitable<BytesStream::PieceItem> BytesStream::next_piece() {
  // As next(), but a piece in a pipe stays there.
  return pull<PieceItem>([this] { return body_->next_piece(); });
}

}  // namespace http_client
