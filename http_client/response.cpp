#include "http_client/response.hpp"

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

net::awaitable<BytesStream::Item> BytesStream::next() {
  if (done_) {
    co_return std::nullopt;
  }
  const bool timed = total_deadline_ || read_limit_;
  if (!timed) {
    BodyItem item = co_await body_->next();
    if (!item) {
      done_ = true;
      body_.reset();
      co_return std::nullopt;
    }
    if (!*item) {
      done_ = true;
      body_.reset();
      co_return Item(decode(item->error()));
    }
    co_return Item(std::move(**item));
  }

  // The read timer starts with the first poll and again after every piece.
  if (read_limit_ && !read_deadline_) {
    read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
  }
  auto outcome =
      co_await detail::with_deadline(body_->next(), detail::earliest(total_deadline_, read_deadline_));
  if (!outcome) {
    done_ = true;
    body_.reset();
    co_return Item(decode(body(timed_out()).as_source()));
  }
  BodyItem& item = *outcome;
  if (!item) {
    done_ = true;
    body_.reset();
    co_return std::nullopt;
  }
  if (!*item) {
    done_ = true;
    body_.reset();
    co_return Item(decode(body(item->error()).as_source()));
  }
  if (read_limit_) {
    read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
  }
  co_return Item(std::move(**item));
}

net::awaitable<BytesStream::PieceItem> BytesStream::next_piece() {
  if (done_) {
    co_return std::nullopt;
  }
  if (total_deadline_ || read_limit_) {
    // As next() does, but a piece in a pipe stays there.
    if (read_limit_ && !read_deadline_) {
      read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
    }
    auto outcome = co_await detail::with_deadline(body_->next_piece(),
                                                  detail::earliest(total_deadline_, read_deadline_));
    if (!outcome) {
      done_ = true;
      body_.reset();
      co_return PieceItem(decode(body(timed_out()).as_source()));
    }
    http_client::PieceItem& timed = *outcome;
    if (!timed) {
      done_ = true;
      body_.reset();
      co_return std::nullopt;
    }
    if (!*timed) {
      done_ = true;
      body_.reset();
      co_return PieceItem(decode(body(timed->error()).as_source()));
    }
    if (read_limit_) {
      read_deadline_ = std::chrono::steady_clock::now() + *read_limit_;
    }
    co_return PieceItem(std::move(**timed));
  }
  http_client::PieceItem item = co_await body_->next_piece();
  if (!item) {
    done_ = true;
    body_.reset();
    co_return std::nullopt;
  }
  if (!*item) {
    done_ = true;
    body_.reset();
    co_return PieceItem(decode(item->error()));
  }
  co_return PieceItem(std::move(**item));
}

}  // namespace http_client
