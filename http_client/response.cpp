#include "http_client/response.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "http_client/body_piece.hpp"
#include "http_client/deadline.hpp"
#include "lib/sys/blocking.hpp"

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
  // Also the case once bytes_stream() has taken the body, so ask for the length before that.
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
  // Without a body the stream starts at its end, which keeps next() from dereferencing null.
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

namespace {

// Writes one piece on the pool for blocking work, then tells the sink. The job lets go of the piece before
// it returns, so that the body reader finds the piece's pipe (or buffer) free for the piece after next.
net::awaitable<BodyWritten> write_piece(FileSink& sink, BodyPiece piece) {
  const std::uint64_t size = piece.size();
  // A result, not a bare error code: an awaited completion with only an error code would throw it.
  auto job = [file = sink.file(), piece = std::move(piece),
              then = sink.after_write(size)]() mutable noexcept -> boost::system::result<void> {
    const BodyPiece taken = std::move(piece);
    if (const boost::system::error_code failed = taken.write_to(file->get())) {
      return failed;
    }
    if (then) {
      then(file->get());
    }
    return {};
  };
  if (auto written = co_await sys::run_blocking(std::move(job)); !written) {
    co_return BodyWritten{written.error(), false, std::nullopt};
  }
  if (!co_await sink.written(size)) {
    co_return BodyWritten{{}, true, std::nullopt};
  }
  co_return BodyWritten{};
}

// The condition of the pair (write and count one piece, read the next): a failed write or a sink that says
// stop ends the read at once, since the body goes no further whatever the read brings; a read that ends or
// fails leaves the write to finish, so that the piece before it is counted.
struct StopReadingWhenWritingFails {
  net::cancellation_type_t operator()(const std::exception_ptr& failure,
                                      const BodyWritten& wrote) const noexcept {
    return failure || wrote.write_error || wrote.stopped ? net::cancellation_type::terminal
                                                         : net::cancellation_type::none;
  }
  template <class Item>
  net::cancellation_type_t operator()(const std::exception_ptr&, const Item&) const noexcept {
    return net::cancellation_type::none;
  }
};

}  // namespace

net::awaitable<BodyWritten> BytesStream::write_to(FileSink& sink) {
  const auto executor = co_await net::this_coro::executor;
  PieceItem item = co_await next_piece();
  while (item && *item) {
    auto pair = net::experimental::make_parallel_group(
        net::co_spawn(executor, write_piece(sink, std::move(**item)), net::deferred),
        net::co_spawn(executor, next_piece(), net::deferred));
    auto [order, write_failure, wrote, read_failure, next] =
        co_await std::move(pair).async_wait(StopReadingWhenWritingFails(), net::use_awaitable);
    if (write_failure) {
      std::rethrow_exception(write_failure);
    }
    // The read was cancelled then: whatever it ended with does not matter.
    if (wrote.write_error || wrote.stopped) {
      co_return wrote;
    }
    if (read_failure) {
      std::rethrow_exception(read_failure);
    }
    item = std::move(next);
  }
  if (item) {
    co_return BodyWritten{{}, false, std::move(*item).error()};
  }
  co_return BodyWritten{};
}

}  // namespace http_client
