#include "src/file/download.hpp"

#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "http_client/client.hpp"
#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/text/http_status.hpp"
#include "lib/url/redact.hpp"
#include "src/file/allow_list.hpp"
#include "src/file/flush_behind.hpp"
#include "src/file/paths.hpp"
#include "src/file/replacement.hpp"
#include "src/file/resume.hpp"
#include "src/file/stall.hpp"

namespace portwick::file {

namespace {

namespace net = boost::asio;
using logging::Field;
using Outcome = boost::system::result<void, TransferError>;

constexpr std::string_view kTarget = "portwick::file";
// One "Downloading" event per this many chunks.
constexpr std::uint32_t kChunksPerEvent = 500;
// How many written bytes the download lets gather before it asks the system to start writing them to disk:
// the flush before the rename then finds little left, and the disk works while the network does.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
// How many written bytes the download lets gather before it flushes them to storage behind the writes, so
// that a disk that caches what it is given is not left the whole file for the flush before the rename.
constexpr std::uint64_t kFlushBehindStep = std::uint64_t{32} << 20;

// How many times a download whose body broke asks again for the rest, and the pause before such a request.
// After a try that brought bytes the path evidently works, and the next try goes at once; after one that
// brought none, the pause starts at kFirstPause and doubles (0.5 + 1 + 2 + 4 + 8 s: a network that comes
// back within some 15 s finds the download still trying).
constexpr int kResumeTries = 5;
constexpr std::chrono::milliseconds kFirstPause{500};

// --- The download's steps ---------------------------------------------------------------------------------

// Ends the download the way Asio ends a coroutine whose cancellation was requested, when that happened
// during a wait that cannot be interrupted (work on the blocking pool): before anything more is logged,
// recorded or renamed.
net::awaitable<void> stop_if_cancelled() {
  const net::cancellation_state state = co_await net::this_coro::cancellation_state;
  if (state.cancelled() != net::cancellation_type::none) {
    throw boost::system::system_error(net::error::operation_aborted);
  }
}

// Where the body goes: the file, the flushes behind its writes, the transfer whose progress it records, and
// its counts. Each piece written is counted: the "Downloading" event every 500th piece and the registry
// update.
struct Sink final : http_client::FileSink {
  Sink(const model::Transfer& transfer, std::uint64_t total, std::shared_ptr<sys::FileDescriptor> file,
       const net::any_io_executor& executor)
      : transfer(transfer),
        total(total),
        output(std::move(file)),
        behind(executor, output->get(), kFlushBehindStep) {}

  std::shared_ptr<const sys::FileDescriptor> file() const override { return output; }

  // Asks the system to start writing the bytes back once enough of them gathered.
  std::function<void(int)> after_write(std::uint64_t size) override {
    const std::uint64_t unsent = downloaded + size - written_back;
    writeback = unsent >= kWritebackStep ? unsent : 0;
    if (writeback == 0) {
      return {};
    }
    return [from = written_back, count = writeback](int fd) { sys::start_writeback(fd, from, count); };
  }

  // Stops at a registry failure (logged, kept in `failure`).
  net::awaitable<bool> written(std::uint64_t size) override {
    written_back += std::exchange(writeback, 0);
    co_await stop_if_cancelled();
    downloaded += size;
    behind.written(downloaded);
    chunks += 1;
    if (chunks % kChunksPerEvent == 0) {
      TLOG_INFO(kTarget, "Downloading",
                {Field::number("downloaded", downloaded), Field::number("total", total)});
    }
    if (downloaded < shown) {
      co_return true;
    }
    shown = downloaded;
    if (auto recorded = transfer.record(downloaded, total); !recorded) {
      TLOG_ERROR(kTarget, recorded.error().text);
      failure = TransferError(std::move(recorded).error());
      co_return false;
    }
    co_return true;
  }

  const model::Transfer& transfer;
  std::uint64_t total = 0;
  std::shared_ptr<sys::FileDescriptor> output;
  FlushBehind behind;  // owns the flushes behind the writes to the file
  std::uint64_t downloaded = 0;
  std::uint64_t written_back = 0;  // bytes whose writing to disk has been asked for
  std::uint64_t writeback = 0;     // bytes the write in flight asks to be written back
  std::uint32_t chunks = 0;        // wraps, as a 32-bit count does
  // The most bytes recorded in the registry: after a body that started over, the progress is recorded
  // again only once it has come back there, so that it never goes back.
  std::uint64_t shown = 0;
  std::optional<TransferError> failure;  // why the sink said stop
};

// How a body's loop ended: every chunk written, a write or registry failure (the download fails with it),
// or the body stream's error (which a resumed request may mend).
struct Received {
  std::optional<TransferError> failed;
  std::optional<http_client::Error> broken;
};

// The body, each chunk written and counted while the next one is read.
net::awaitable<Received> receive(Sink& sink, http_client::BytesStream& body) {
  http_client::BodyWritten wrote = co_await body.write_to(sink);
  if (wrote.write_error == net::error::eof) {
    co_return Received{TransferError(IoError::other("failed to write whole buffer")), std::nullopt};
  }
  if (wrote.write_error) {
    co_return Received{TransferError(IoError::os(wrote.write_error.value())), std::nullopt};
  }
  if (wrote.stopped) {
    co_return Received{std::move(sink.failure), std::nullopt};
  }
  co_return Received{std::nullopt, std::move(wrote.broken)};
}

// What a request for the rest of a body brought: the rest (206), the whole body again (200: it changed),
// or nothing usable (no reply: another try may bring one; any other reply: the download fails).
struct Rest {
  enum class Kind { Continues, StartsOver, NoReply, Refused };
  Kind kind = Kind::Refused;
  std::optional<http_client::BytesStream> body;
  std::uint64_t total = 0;
  std::optional<std::string> validator;  // of the body that starts over, for its own breaks
};

// Asks for the body from byte `from` on, under the same rules as the first request (the client's
// redirects and their handling of the token), on condition that it is still the one `validator` names.
net::awaitable<Rest> ask_for_rest(const http_client::Client& client, const std::string& url,
                                  const std::string& token, const std::string& validator, std::uint64_t from,
                                  std::uint64_t total) {
  http_client::RequestBuilder request = client.request("GET", url);
  request.header("Authorization", "Bearer " + token);
  request.header("Range", "bytes=" + std::to_string(from) + "-");
  request.header("If-Range", validator);
  auto response = co_await request.send();
  if (!response) {
    co_return Rest{Rest::Kind::NoReply, std::nullopt, 0, std::nullopt};
  }
  if (response->status() == 206 && is_rest_of(response->headers(), from, total)) {
    co_return Rest{Rest::Kind::Continues, std::move(*response).bytes_stream(), total, std::nullopt};
  }
  const std::optional<std::uint64_t> length = response->content_length();
  if (response->status() == 200 && length) {
    std::optional<std::string> validator = if_range_validator(response->headers());
    co_return Rest{Rest::Kind::StartsOver, std::move(*response).bytes_stream(), *length,
                   std::move(validator)};
  }
  co_return Rest{};
}

// Empties the file for a body that starts over.
net::awaitable<boost::system::result<void, IoError>> truncate_file(
    std::shared_ptr<sys::FileDescriptor> file) {
  auto job = [file = std::move(file)]() noexcept -> boost::system::result<void, IoError> {
    if (::ftruncate(file->get(), 0) != 0 || ::lseek(file->get(), 0, SEEK_SET) != 0) {
      return IoError::os(errno);
    }
    return {};
  };
  co_return co_await sys::run_blocking(std::move(job));
}

// The body, written to the file: when it breaks and the reply allowed it, the rest is asked for again, a
// few times with pauses between. What came is kept, a body that changed meanwhile starts over from its first
// byte, and only when no try mended it does the download fail, with the first break's error (the temporary
// file removed).
net::awaitable<Outcome> receive_all(Sink& sink, Replacement& target, const http_client::Client& client,
                                    const std::string& url, const std::string& token,
                                    std::optional<std::string> validator, http_client::BytesStream body) {
  const auto executor = co_await net::this_coro::executor;
  std::optional<http_client::BytesStream> stream = std::move(body);
  std::optional<http_client::Error> first_break;
  int tries = 0;
  std::chrono::milliseconds pause = kFirstPause;
  bool brought = false;  // the last try wrote bytes
  for (;;) {
    if (stream) {
      const std::uint32_t chunks_before = sink.chunks;
      Received got = co_await receive(sink, *stream);
      stream.reset();
      brought = sink.chunks != chunks_before;
      if (got.failed) {
        co_await target.remove();
        co_return Outcome(std::move(*got.failed));
      }
      if (!got.broken) {
        break;
      }
      if (!first_break) {
        first_break = std::move(got.broken);
      }
    }
    if (!validator || tries == kResumeTries) {
      co_await target.remove();
      co_return Outcome(TransferError(std::move(*first_break)));
    }
    ++tries;
    if (brought) {
      pause = kFirstPause;
    } else {
      net::steady_timer timer(executor, pause);
      co_await timer.async_wait(net::use_awaitable);
      pause *= 2;
    }
    brought = false;
    Rest rest = co_await ask_for_rest(client, url, token, *validator, sink.downloaded, sink.total);
    co_await stop_if_cancelled();
    if (rest.kind == Rest::Kind::Refused) {
      co_await target.remove();
      co_return Outcome(TransferError(std::move(*first_break)));
    }
    if (rest.kind == Rest::Kind::StartsOver) {
      auto emptied = co_await truncate_file(target.file());
      co_await stop_if_cancelled();
      if (!emptied) {
        co_await target.remove();
        co_return Outcome(TransferError(std::move(emptied).error()));
      }
      sink.total = rest.total;
      sink.downloaded = 0;
      sink.written_back = 0;
      validator = std::move(rest.validator);
    }
    stream = std::move(rest.body);
  }
  co_return Outcome();
}

// "Error creating download file: <error>, <destination as given>", logged.
TransferError file_error(const IoError& error, const std::string& destination) {
  std::string text = "Error creating download file: " + error.text + ", " + destination;
  TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
  return TransferError(std::move(text));
}

}  // namespace

net::awaitable<Outcome> download(const model::Transfer& transfer, std::string url, std::string destination,
                                 std::string token) {
  http_client::ClientBuilder config;
  config.read_timeout(stall_limit()).tcp_keepalive(kKeepAliveIdle);
  return download(transfer, std::move(url), std::move(destination), std::move(token), std::move(config));
}

net::awaitable<Outcome> download(const model::Transfer& transfer, std::string url, std::string destination,
                                 std::string token, http_client::ClientBuilder client_config) {
  // A client of its own, dropped with the download. Building fails only when the TLS library cannot be set
  // up; that fails the download with the client's error.
  auto built = client_config.build();
  if (!built) {
    co_return TransferError(std::move(built).error());
  }
  const http_client::Client client = std::move(*built);

  TLOG_INFO(kTarget, "Starting download",
            {Field::display("url", url::loggable(url)), Field::display("destination", destination)});

  // Only the maker's domains are a source.
  if (!is_allowed_domain(url)) {
    std::string text = "Downloads are only allowed if they originate from vestrel";
    TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
    co_return TransferError(std::move(text));
  }

  // A path the system's calls would cut short at its NUL is refused before the file system is touched.
  if (contains_nul(destination)) {
    co_return file_error(IoError::other(std::string(path_with_nul_text)), destination);
  }

  // The destination's missing directories are made.
  auto directories = co_await create_parent_dirs(destination);
  co_await stop_if_cancelled();
  if (!directories) {
    std::string text = "Error creating directories: " + directories.error().text;
    TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
    co_return TransferError(std::move(text));
  }

  // The start is recorded: 0 bytes of a total not yet known.
  if (auto started = transfer.record(0, std::nullopt); !started) {
    TLOG_ERROR(kTarget, started.error().text);
    co_return TransferError(std::move(started).error());
  }

  // The request, with the caller's token.
  http_client::RequestBuilder request = client.request("GET", url);
  request.header("Authorization", "Bearer " + token);
  auto response = co_await request.send();
  co_await stop_if_cancelled();
  if (!response) {
    co_return TransferError(std::move(response).error());
  }

  // A status outside 200..299 fails the download.
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    std::string text = "Failed to download file. " + text::status_display(status);
    TLOG_ERROR(kTarget, text);
    co_return TransferError(std::move(text));
  }

  // The body must announce its length: the records carry it as their total.
  const std::optional<std::uint64_t> total = response->content_length();
  if (!total) {
    co_return TransferError(std::string("Failed to get content length"));
  }
  TLOG_INFO(kTarget, "Content length total", {Field::number("total", *total)});

  // What a broken body needs to be resumed is read before the response becomes its stream.
  std::optional<std::string> validator = if_range_validator(response->headers());
  http_client::BytesStream body = std::move(*response).bytes_stream();

  // The file: the destination checked, and a temporary file beside it that takes the body.
  auto prepare = [destination =
                      expand_tilde(destination)]() noexcept -> boost::system::result<Replacement, IoError> {
    try {
      return Replacement::prepare(destination);
    } catch (...) {
      return IoError::other(background_task_failed);
    }
  };
  // Owns the temporary file from here on, so that a cancellation noticed just below still removes it.
  auto prepared = co_await sys::run_blocking(std::move(prepare));
  co_await stop_if_cancelled();
  if (!prepared) {
    co_return file_error(prepared.error(), destination);
  }
  Replacement& target = *prepared;

  // The body, with the flush behind its writes ended before the download goes on, or ends.
  const auto executor = co_await net::this_coro::executor;
  Sink sink(transfer, *total, target.file(), executor);
  Outcome received = co_await sink.behind.run(
      receive_all(sink, target, client, url, token, std::move(validator), std::move(body)));
  if (!received) {
    co_return std::move(received).error();
  }

  // The finished file replaces the target, once the flush behind the writes has ended well.
  if (auto failed = co_await sink.behind.settle()) {
    co_await target.remove();
    co_return file_error(*failed, destination);
  }
  auto committed = co_await target.commit();
  co_await stop_if_cancelled();
  if (!committed) {
    co_await target.remove();
    co_return file_error(committed.error(), destination);
  }

  // A body that started over and came out shorter than what had been recorded shows its true end.
  if (sink.downloaded < sink.shown) {
    (void)transfer.record(sink.downloaded, sink.total);
  }

  // Success is logged with the bytes written and the total.
  TLOG_INFO(kTarget, "Download finished successfully",
            {Field::display("destination", destination), Field::number("downloaded", sink.downloaded),
             Field::number("total", sink.total)});
  co_return Outcome();
}

}  // namespace portwick::file
