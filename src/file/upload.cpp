#include "src/file/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "http_client/client.hpp"
#include "http_client/mime.hpp"
#include "http_client/multipart.hpp"
#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/http_status.hpp"
#include "lib/sys/os_error.hpp"
#include "lib/url/redact.hpp"
#include "src/file/paths.hpp"
#include "src/model/presigned_fields.hpp"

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
  ProgressStream(int fd, std::shared_ptr<const model::AppState> state, std::string id,
                 std::uint64_t file_size, std::shared_ptr<std::atomic<std::uint64_t>> uploaded)
      : file_(std::make_shared<sys::FileDescriptor>(fd)),
        state_(std::move(state)),
        id_(std::move(id)),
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
    auto recorded = state_->set_progress(id_, uploaded_, file_size_);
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
  std::shared_ptr<const model::AppState> state_;
  std::string id_;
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

// What a file that is not a regular one is, for the refusal's text.
std::string_view file_kind(mode_t mode) {
  if (S_ISDIR(mode)) {
    return "directory";
  }
  if (S_ISFIFO(mode)) {
    return "named pipe";
  }
  if (S_ISCHR(mode)) {
    return "character device";
  }
  if (S_ISBLK(mode)) {
    return "block device";
  }
  if (S_ISSOCK(mode)) {
    return "socket";
  }
  return "special file";
}

IoError not_a_regular_file(mode_t mode) {
  return IoError::other("Not a regular file (" + std::string(file_kind(mode)) + ")");
}

// Opens `path` (symbolic links followed) for reading when it is a regular file. Nothing here waits: the
// type is checked before the open, so that a device, a socket or a directory is never opened (opening some
// devices has effects), and the open itself does not wait (a named pipe put in place meanwhile would wait
// for a writer); the type is checked again on the open file.
boost::system::result<int, IoError> open_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return IoError::os(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return not_a_regular_file(st.st_mode);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return IoError::os(errno);
  }
  sys::FileDescriptor file(fd);
  if (::fstat(fd, &st) != 0) {
    return IoError::os(errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return not_a_regular_file(st.st_mode);
  }
  // Reads of a regular file never wait for data whatever the flag says; it is cleared all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return IoError::os(errno);
  }
  return file.release();
}

// "Error opening upload file: <reason>, <path as given>", logged.
TransferError open_error(const IoError& error, const std::string& path) {
  std::string text = "Error opening upload file: " + error.text + ", " + path;
  TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
  return TransferError(std::move(text));
}

}  // namespace

std::string upload_file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") {
    return "unknown";
  }
  return std::string(name);
}

std::string upload_mime_type(std::string_view file_name) {
  if (!has_extension(file_name)) {
    return std::string(http_client::mime::kOctetStream);
  }
  return std::string(
      http_client::mime::type_for_extension_or_default(file_name.substr(file_name.rfind('.') + 1)));
}

std::unique_ptr<http_client::BodyStream> make_progress_stream(
    int fd, std::shared_ptr<const model::AppState> state, std::string id, std::uint64_t file_size,
    std::shared_ptr<std::atomic<std::uint64_t>> uploaded) {
  return std::make_unique<ProgressStream>(fd, std::move(state), std::move(id), file_size,
                                          std::move(uploaded));
}

net::awaitable<boost::system::result<void, TransferError>> upload(
    std::shared_ptr<const model::AppState> state, std::string id, std::string path, std::string url,
    std::string body) {
  const http_client::Client client = http_client::Client::create();
  TLOG_INFO(kTarget, "Starting upload",
            {Field::display("url", url::loggable(url)), Field::display("file_path", path)});

  if (contains_nul(path)) {
    co_return open_error(IoError::other(std::string(path_with_nul_text)), path);
  }
  const std::string expanded = expand_tilde(path);
  // Named and moved in: g++ 12 destroys a temporary closure inside co_await twice.
  auto open_job = [expanded]() noexcept -> boost::system::result<int, IoError> {
    try {
      return open_regular_file(expanded);
    } catch (...) {
      return IoError::other(background_task_failed);
    }
  };
  const auto opened = co_await sys::run_blocking(std::move(open_job));
  if (!opened) {
    co_return open_error(opened.error(), path);
  }
  // Owns the descriptor until the body stream takes it over.
  sys::FileDescriptor file(*opened);

  auto size_job = [fd = file.get()]() -> boost::system::result<std::uint64_t, IoError> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return IoError::os(errno);
    }
    return static_cast<std::uint64_t>(st.st_size);
  };
  const auto sized = co_await sys::run_blocking(std::move(size_job));
  if (!sized) {
    co_return TransferError(sized.error());
  }
  const std::uint64_t file_size = *sized;

  // Held until the upload returns: its entry is not removed to keep the registry's budget meanwhile.
  const model::ProgressRegistry::Hold hold = state->hold_progress(id);
  if (auto started = state->set_progress(id, 0, file_size); !started) {
    TLOG_ERROR(kTarget, started.error().text);
    co_return TransferError(started.error());
  }
  TLOG_INFO(kTarget, "Upload file size", {Field::number("file_size", file_size)});

  const std::string file_name = upload_file_name(path);
  const std::string mime = upload_mime_type(file_name);

  auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto part = http_client::Part(http_client::Body::from_stream(
                                    make_progress_stream(file.release(), state, id, file_size, uploaded)))
                  .file_name(file_name)
                  .mime_str(mime);
  if (!part) {
    co_return TransferError(part.error());
  }

  http_client::Form form;
  auto fields = model::read_presigned_fields(body);
  if (!fields) {
    TLOG_ERROR(kTarget, "", {Field::debug("msg", "Failed to parse json request")});
    co_return TransferError(IoError::other(fields.error()));
  }
  for (model::PresignedField& field : *fields) {
    form.text(std::string(field.name), std::move(field.value));
  }
  form.part("file", std::move(*part));

  const std::uint64_t length = form.compute_length_ex() + file_size;

  http_client::RequestBuilder builder = client.request("POST", url);
  builder.header("Content-Length", length);
  http_client::multipart(builder, std::move(form));
  auto response = co_await builder.send();
  if (!response) {
    co_return TransferError(response.error());
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return TransferError("Failed to upload file. Status: " + sys::status_display(status));
  }

  TLOG_INFO(kTarget, "Finished uploading",
            {Field::display("file_name", file_name), Field::number("uploaded", uploaded->load()),
             Field::number("file_size", file_size)});
  co_return boost::system::result<void, TransferError>();
}

}  // namespace portwick::file
