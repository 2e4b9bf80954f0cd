#include "src/file/upload_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/os_error.hpp"

namespace portwick::file {

namespace {

namespace net = boost::asio;
using logging::Field;

constexpr std::string_view kTarget = "portwick::file";

// Chunks handed to the request are at most this long.
constexpr std::size_t kChunkSize = 4096;
// The file is read ahead in blocks of this many bytes, a whole number of chunks, so that the hop to the
// blocking pool and back (a few thread wake-ups) is paid once per block rather than once per chunk.
constexpr std::size_t kBlockSize = 256 * kChunkSize;
// Buffers of earlier blocks kept for reuse. At most this many plus two blocks are in memory: the one being
// handed out, the one being read, and earlier ones whose last chunks the request has not yet written.
constexpr std::size_t kSpareBlocks = 2;
// One "Uploading" event per this many chunks.
constexpr std::uint32_t kChunksPerEvent = 500;

// One block read from the file: its bytes, or an errno, or the end of the file (size 0, error 0).
struct Block {
  std::shared_ptr<char[]> buffer;
  std::size_t size = 0;
  int error = 0;
};

using BlockChannel = net::experimental::concurrent_channel<void(boost::system::error_code, Block)>;

class ProgressStream final : public http_client::BodyStream {
 public:
  ProgressStream(int fd, model::Recorder progress, std::uint64_t file_size,
                 std::shared_ptr<std::atomic<std::uint64_t>> uploaded)
      : file_(std::make_shared<sys::FileDescriptor>(fd)),
        progress_(std::move(progress)),
        file_size_(file_size),
        uploaded_out_(std::move(uploaded)) {}

  net::awaitable<http_client::BodyItem> next() override {
    if (ended_) {
      co_return std::nullopt;
    }
    if (!channel_) {
      channel_ = std::make_shared<BlockChannel>(co_await net::this_coro::executor, 1);
      start_read();
    }
    while (offset_ == current_.size) {
      auto [ec, block] = co_await channel_->async_receive(net::as_tuple(net::use_awaitable));
      if (ec) {
        ended_ = true;
        co_return boost::system::result<http_client::Bytes, http_client::SourcePtr>(
            boost::system::in_place_error, http_client::system_error(ec));
      }
      if (block.error != 0) {
        // Logged under the same prefix as a refused registry update.
        TLOG_ERROR(kTarget, "Error setting progress: " + sys::os_error_text(block.error));
        ended_ = true;
        co_return std::nullopt;
      }
      if (block.size == 0) {
        ended_ = true;
        co_return std::nullopt;
      }
      keep_spare(std::move(current_.buffer));
      current_ = std::move(block);
      offset_ = 0;
      start_read();
    }

    co_return take_chunk();
  }

  std::optional<http_client::BodyItem> ready_next() override {
    if (ended_) {
      return http_client::BodyItem();
    }
    if (offset_ == current_.size) {
      return std::nullopt;
    }
    return take_chunk();
  }

 private:
  // Hands out the next chunk of the current block and records it.
  http_client::BodyItem take_chunk() {
    const std::size_t length = std::min(kChunkSize, current_.size - offset_);
    http_client::Bytes chunk(current_.buffer, current_.buffer.get() + offset_, length);
    offset_ += length;

    uploaded_ = std::min(uploaded_ + length, file_size_);
    if (uploaded_out_) {
      uploaded_out_->store(uploaded_, std::memory_order_relaxed);
    }
    ++chunks_;
    if (chunks_ % kChunksPerEvent == 0) {
      TLOG_INFO(kTarget, "Uploading",
                {Field::number("uploaded", uploaded_), Field::number("file_size", file_size_)});
    }
    auto recorded = progress_.record(uploaded_, file_size_);
    if (!recorded) {
      TLOG_ERROR(kTarget, "Error setting progress: " + recorded.error().text);
      ended_ = true;
      return boost::system::result<http_client::Bytes, http_client::SourcePtr>(
          boost::system::in_place_error, http_client::text_error(recorded.error().text));
    }
    return chunk;
  }

  // Keeps the buffer of a block that has been handed out for reuse, while fewer than kSpareBlocks are kept.
  void keep_spare(std::shared_ptr<char[]> buffer) {
    if (buffer && spares_.size() < kSpareBlocks) {
      spares_.push_back(std::move(buffer));
    }
  }

  // Reads the next block on the blocking pool into a buffer that no chunk handed out still uses; the block
  // arrives on the channel. The job owns what it touches, so the stream may go away meanwhile.
  void start_read() {
    std::shared_ptr<char[]> buffer;
    const auto free = std::find_if(spares_.begin(), spares_.end(), [](const std::shared_ptr<char[]>& spare) {
      return spare.use_count() == 1;
    });
    if (free != spares_.end()) {
      // Pairs with the release of the last chunk's reference on whichever thread dropped it, so that its
      // reads of the buffer happen before the next block is read into it.
      std::atomic_thread_fence(std::memory_order_acquire);
      buffer = std::move(*free);
      spares_.erase(free);
    } else {
      buffer.reset(new char[kBlockSize]);
    }
    // Submitted on behalf of the puller's loop, to which the channel belongs: the loop keeps running until
    // the block is delivered and the job has let go of the channel.
    auto job = [file = file_, channel = channel_, buffer = std::move(buffer)]() mutable {
      ssize_t n = 0;
      do {
        n = ::read(file->get(), buffer.get(), kBlockSize);
      } while (n < 0 && errno == EINTR);
      Block block;
      if (n < 0) {
        block.error = errno;
      } else {
        block.size = static_cast<std::size_t>(n);
        block.buffer = std::move(buffer);
      }
      channel->try_send(boost::system::error_code(), std::move(block));
    };
    sys::submit(channel_->get_executor(), std::move(job));
  }

  std::shared_ptr<sys::FileDescriptor> file_;
  model::Recorder progress_;
  std::uint64_t file_size_;
  std::shared_ptr<std::atomic<std::uint64_t>> uploaded_out_;

  std::shared_ptr<BlockChannel> channel_;  // created on the first pull, on the puller's executor
  Block current_;
  std::size_t offset_ = 0;
  // Buffers of earlier blocks, reused once no chunk of them is held (the request may hold on to the chunks
  // of the last block until it has written them).
  std::vector<std::shared_ptr<char[]>> spares_;
  std::uint64_t uploaded_ = 0;
  std::uint32_t chunks_ = 0;
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<http_client::BodyStream> make_progress_stream(
    int fd, model::Recorder progress, std::uint64_t file_size,
    std::shared_ptr<std::atomic<std::uint64_t>> uploaded) {
  return std::make_unique<ProgressStream>(fd, std::move(progress), file_size, std::move(uploaded));
}

}  // namespace portwick::file
