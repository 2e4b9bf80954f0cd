#include "http_client/response_body.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstring>
#include <utility>

#include "http_client/body_piece.hpp"

namespace http_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);

SourcePtr incomplete_body() {
  return text_error("end of file before message length reached");
}

// The piece buffers of one body: the buffer of the latest piece, and a few kept for reuse (a reader that
// hands pieces to a writer holds a few), so that a steady stream allocates nothing.
class PieceBuffers {
 public:
  // A buffer of kBodyPieceSize bytes that no consumer holds any more: a kept one, else a new one, kept
  // when there is room.
  char* next() {
    latest_.reset();
    for (const auto& kept : kept_) {
      if (held_only_here(kept)) {
        latest_ = kept;
        return latest_->data.get();
      }
    }
    latest_ = std::make_shared<Buffer>();
    for (auto& kept : kept_) {
      if (!kept) {
        kept = latest_;
        break;
      }
    }
    return latest_->data.get();
  }

  // The first `size` bytes of the latest buffer, as a piece that keeps the buffer held.
  Bytes piece(std::size_t size) const { return Bytes(latest_, latest_->data.get(), size); }

 private:
  static constexpr std::size_t kKept = 4;

  struct Buffer {
    Buffer() : data(new char[kBodyPieceSize]) {}
    std::unique_ptr<char[]> data;
  };

  std::shared_ptr<Buffer> latest_;
  std::array<std::shared_ptr<Buffer>, kKept> kept_;
};

// The pipes that piped pieces go into: a pipe is taken again once no consumer holds a piece of it and it
// is empty; one that a consumer dropped with bytes still in it is closed. A few are kept, as with the
// piece buffers.
class PiecePipes {
 public:
  // A pipe that takes a whole piece and that no consumer holds, or the error of making one.
  boost::system::result<std::shared_ptr<const sys::Pipe>, boost::system::error_code> next() {
    for (auto& kept : kept_) {
      if (held_only_here(kept)) {
        if (kept->held() == 0) {
          return kept;
        }
        kept.reset();
      }
    }
    auto opened = sys::Pipe::open(kPipeCapacity);
    if (!opened) {
      return opened.error();
    }
    auto pipe = std::make_shared<const sys::Pipe>(std::move(*opened));
    for (auto& kept : kept_) {
      if (!kept) {
        kept = pipe;
        break;
      }
    }
    return pipe;
  }

 private:
  static constexpr std::size_t kKept = 4;
  // Room for one piece of full pages; a piece that fills the pipe first ends there.
  static constexpr std::size_t kPipeCapacity = kBodyPieceSize;

  std::array<std::shared_ptr<const sys::Pipe>, kKept> kept_;
};

class ResponseBody final : public EngineBody {
 public:
  ResponseBody(LiveConn live, std::unique_ptr<ResponseParser> parser, BodyFraming mode, bool keep_alive)
      : live_(std::move(live)), parser_(std::move(parser)), mode_(mode), keep_alive_(keep_alive) {
    if (mode_ == BodyFraming::Sized) {
      remaining_ = parser_->content_length_remaining().value_or(0);
      exact_ = remaining_;
    } else if (mode_ == BodyFraming::Empty) {
      exact_ = 0;
    }
  }

  // A bodiless response leaves the connection at once.
  void finish_if_empty() {
    if (mode_ == BodyFraming::Empty || (mode_ == BodyFraming::Sized && remaining_ == 0)) {
      finish();
    }
  }

  std::optional<std::uint64_t> exact_size() const noexcept override { return exact_; }

  net::awaitable<PieceItem> next_piece() override {
    const bool pipes = mode_ == BodyFraming::Sized && live_.splice != nullptr && !pending_error_ &&
                       !finished_ && live_.stream.valid();
    if (!pipes || remaining_ == 0) {
      co_return co_await EngineBody::next_piece();
    }
    // The piece that starts with bytes that came with the head is read as next() reads it, so that the
    // pieces are sized alike on both paths.
    if (live_.buffer.size() > 0) {
      co_return co_await EngineBody::next_piece();
    }
    auto pipe = pipes_.next();
    if (!pipe) {
      // No pipe to be had (out of descriptors, say): the piece goes through memory.
      co_return co_await EngineBody::next_piece();
    }
    co_return co_await next_piped(std::move(*pipe));
  }

  net::awaitable<BodyItem> next() override {
    if (pending_error_) {
      auto error = std::move(pending_error_);
      co_return BodyItem(std::move(error));
    }
    if (finished_) {
      co_return std::nullopt;
    }
    switch (mode_) {
      case BodyFraming::Empty:
        finish();
        co_return std::nullopt;
      case BodyFraming::Sized:
        co_return co_await next_sized();
      case BodyFraming::Parsed:
        co_return co_await next_parsed();
    }
    co_return std::nullopt;
  }

 private:
  // How far a piece's reader is in gathering its bytes before it reads: it waits until `enough` bytes are
  // there, or until `until` (set at its first wait), then stops gathering for that piece.
  struct Gathering {
    explicit Gathering(std::size_t enough) : enough(enough) {}
    std::size_t enough;
    bool on = true;
    std::optional<Stream::TimePoint> until;
  };
  enum class GatherStep : unsigned char { wait, read, stop };

  // What a piece's reader does next with `filled` bytes in the piece: wait for more to gather, read, or stop
  // the piece (it has bytes and nothing more is there at once).
  GatherStep next_step(Gathering& gathering, std::size_t filled) {
    const std::size_t queued = filled > 0 || gathering.on ? live_.stream.layer().readable_now() : 0;
    if (gathering.on && filled < gathering.enough && queued < gathering.enough - filled) {
      if (!gathering.until) {
        gathering.until = std::chrono::steady_clock::now() + kGatherTime;
      }
      return GatherStep::wait;
    }
    return filled > 0 && queued == 0 ? GatherStep::stop : GatherStep::read;
  }

  // A failure after `filled` bytes of a piece: the connection is closed, and with bytes, `piece` (which holds
  // them) goes out first, the error with the next call.
  template <class Item, class Piece>
  Item fail(SourcePtr error, std::size_t filled, Piece piece) {
    close();
    if (filled == 0) {
      return Item(std::move(error));
    }
    pending_error_ = std::move(error);
    return Item(std::move(piece));
  }

  // How a piece's filling ended: the bytes it holds, and the error that ended it, or whether the stream
  // refused to move bytes that are there (a pipe that takes none of them just now).
  struct Filled {
    std::size_t count = 0;
    SourcePtr error;
    bool refused = false;
  };

  // Fills a piece of `want` bytes that holds `filled` already, `move(at, max)` moving at most `max` bytes to
  // offset `at` of the piece (a read into memory, or a move into a pipe), until it is full or nothing more is
  // there at once. Where the stream can wait for a count of bytes, it first waits until a good part of the
  // piece is there, for kGatherTime from the piece's first wait at most. What it waits for never exceeds
  // what the body still owes, so the end of the body always wakes it. A move refused once bytes are in the
  // piece (a full pipe) ends the piece there.
  template <class Move>
  net::awaitable<Filled> fill(std::size_t want, std::size_t filled, Move move) {
    Gathering gathering{std::min(want, kGatherBytes)};
    while (filled < want) {
      const GatherStep step = next_step(gathering, filled);
      if (step == GatherStep::stop) {
        break;
      }
      if (step == GatherStep::wait) {
        auto [failed, readable] =
            co_await live_.stream.async_wait_readable(gathering.enough - filled, *gathering.until, kAsTuple);
        if (failed) {
          co_return Filled{filled, io_error("error reading a body from connection", failed), false};
        }
        if (!readable) {
          // The time is up: the piece takes what is there (the reader waits as usual when nothing is).
          gathering.on = false;
          continue;
        }
        // Readable: the bytes are there, or the end of the stream, which the move meets.
      }
      auto [ec, n] = co_await move(filled, want - filled);
      filled += n;
      if (ec == net::error::would_block) {
        co_return Filled{filled, nullptr, filled == 0};
      }
      if (ec) {
        co_return Filled{
            filled,
            ec == net::error::eof ? incomplete_body() : io_error("error reading a body from connection", ec),
            false};
      }
    }
    co_return Filled{filled, nullptr, false};
  }

  net::awaitable<BodyItem> next_sized() {
    if (remaining_ == 0) {
      finish();
      co_return std::nullopt;
    }
    char* data = pieces_.next();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceSize, remaining_));
    std::size_t filled = 0;
    // Bytes that arrived with the head come first.
    if (live_.buffer.size() > 0) {
      const std::size_t n = std::min(want, live_.buffer.size());
      std::memcpy(data, live_.buffer.data().data(), n);
      live_.buffer.consume(n);
      filled = n;
    }
    // Then read straight into the piece.
    auto read = [this, data](std::size_t at, std::size_t max) {
      return live_.stream.async_read_some(net::buffer(data + at, max), kAsTuple);
    };
    const Filled got = co_await fill(want, filled, read);
    remaining_ -= got.count;
    if (got.error) {
      co_return fail<BodyItem>(got.error, got.count, pieces_.piece(got.count));
    }
    if (remaining_ == 0) {
      finish();
    }
    co_return BodyItem(pieces_.piece(got.count));
  }

  // As next_sized(), with the bytes moved from the socket into `pipe` instead of memory. A pipe that fills
  // up before the piece does ends the piece there.
  net::awaitable<PieceItem> next_piped(std::shared_ptr<const sys::Pipe> pipe) {
    const int into = pipe->write_end();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceSize, remaining_));
    auto splice = [this, into](std::size_t, std::size_t max) {
      return async_splice_some(*live_.splice, into, max, kAsTuple);
    };
    const Filled got = co_await fill(want, 0, splice);
    if (got.refused) {
      // Refused with bytes there and nothing of this piece in the pipe (the kernel could not take the
      // bytes' pages just now): the piece goes through memory.
      co_return co_await EngineBody::next_piece();
    }
    remaining_ -= got.count;
    if (got.error) {
      co_return fail<PieceItem>(got.error, got.count, BodyPiece::in_pipe(std::move(pipe), got.count));
    }
    if (remaining_ == 0) {
      finish();
    }
    co_return PieceItem(BodyPiece::in_pipe(std::move(pipe), got.count));
  }

  net::awaitable<BodyItem> next_parsed() {
    if (parser_->is_done()) {
      finish();
      co_return std::nullopt;
    }
    char* data = pieces_.next();
    auto& body = parser_->get().body();
    body.data = data;
    body.size = kBodyPieceSize;
    std::size_t filled = 0;
    while (!parser_->is_done()) {
      auto [ec, n] = co_await http::async_read_some(live_.stream, live_.buffer, *parser_, kAsTuple);
      filled = kBodyPieceSize - body.size;
      if (ec == http::error::need_buffer) {
        break;
      }
      if (ec) {
        co_return fail<BodyItem>(ec == http::error::partial_message
                                     ? incomplete_body()
                                     : io_error("error reading a body from connection", ec),
                                 filled, pieces_.piece(filled));
      }
      if (filled > 0 && live_.buffer.size() == 0 && live_.stream.layer().readable_now() == 0) {
        break;
      }
    }
    body.data = nullptr;
    body.size = 0;
    if (parser_->is_done()) {
      finish();
    }
    if (filled == 0) {
      co_return std::nullopt;
    }
    co_return BodyItem(pieces_.piece(filled));
  }

  // The response was read to its end: the connection goes back to the pool when it may be kept alive and
  // nothing beyond the response was received.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    if (live_.stream.valid()) {
      live_.stream.layer().end_waits();
    }
    auto pool = live_.pool.lock();
    if (keep_alive_ && pool && live_.buffer.size() == 0 && live_.stream.valid()) {
      pool->put(std::move(live_.key),
                Conn{live_.stream.release(), live_.is_proxy, std::move(live_.tls_info), live_.splice});
    }
    close();
  }

  void close() {
    finished_ = true;
    live_.splice = nullptr;
    live_.stream = AnyStream();
  }

  LiveConn live_;
  std::unique_ptr<ResponseParser> parser_;
  BodyFraming mode_;
  bool keep_alive_;
  bool finished_ = false;
  std::uint64_t remaining_ = 0;
  std::optional<std::uint64_t> exact_;
  PieceBuffers pieces_;
  PiecePipes pipes_;
  SourcePtr pending_error_;
};

}  // namespace

std::unique_ptr<EngineBody> read_response_body(LiveConn live, std::unique_ptr<ResponseParser> parser,
                                               BodyFraming framing, bool keep_alive) {
  auto body = std::make_unique<ResponseBody>(std::move(live), std::move(parser), framing, keep_alive);
  body->finish_if_empty();
  return body;
}

}  // namespace http_client
