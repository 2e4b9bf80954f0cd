#include "src/file/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "http_client/client.hpp"
#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/http_status.hpp"
#include "lib/sys/os_error.hpp"
#include "lib/text/utf8.hpp"
#include "src/file/allow_list.hpp"
#include "src/file/paths.hpp"
#include "src/file/temp_files.hpp"
#include "src/file/upload.hpp"

namespace portwick::file {

namespace {

namespace net = boost::asio;
using logging::Field;
using Outcome = boost::system::result<void, DownloadError>;

constexpr std::string_view kTarget = "portwick::file";
// One "Downloading" event per this many chunks.
constexpr std::uint32_t kChunksPerEvent = 500;
// Symbolic links followed from the destination before giving up, as the kernel does for a path.
constexpr int kMaxLinks = 40;
// Temporary files are named "." + the target's name + this tag + 16 hexadecimal digits.
constexpr std::string_view kTempTag = ".tessamoor-";
constexpr std::size_t kTempRandomDigits = 16;
constexpr std::size_t kMaxNameLength = NAME_MAX;
// The system trees a download never writes into: their entries are devices, kernel state and the open
// descriptors of processes, so that a link through them (/dev/stdout -> /proc/self/fd/1) reaches whatever
// file a descriptor of this process names, such as its own log.
constexpr std::string_view kSystemTrees[] = {"/proc", "/dev"};

// An open file descriptor, closed by close() or with its last owner.
class FileHandle {
 public:
  explicit FileHandle(int fd) noexcept : fd_(fd) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const noexcept { return fd_; }
  void close() noexcept {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// --- Blocking file-system steps (run on the blocking pool) ----------------------------------------------

// The directory part (with its trailing "/") and the last component of a path: "a/b" -> {"a/", "b"},
// "b" -> {"", "b"}.
std::pair<std::string_view, std::string_view> split_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return {std::string_view(), path};
  }
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The system tree that the directory holding `path` lies in once all its symbolic links are followed, or
// none. A directory that cannot be resolved (a missing one) is in none: nothing can be created there.
std::optional<std::string_view> system_tree_of(std::string_view path) {
  const std::string directory(split_name(path).first.empty() ? std::string_view(".")
                                                             : split_name(path).first);
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::nullopt;
  }
  const std::string_view real(resolved);
  std::optional<std::string_view> found;
  for (const std::string_view tree : kSystemTrees) {
    if (real == tree || (real.starts_with(tree) && real[tree.size()] == '/')) {
      found = tree;
    }
  }
  ::free(resolved);  // NOLINT(cppcoreguidelines-no-malloc): realpath's result
  return found;
}

// The entry that `path` names once symbolic links in its last component are followed: the path itself when
// it is no link or does not exist, else the end of the chain of links (which need not exist either). Fails
// with "Path resolves into /dev" (or /proc) when the path or a link on the way lies in a system tree.
boost::system::result<std::string, IoError> follow_links(std::string path) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    if (const auto tree = system_tree_of(path)) {
      return IoError::other("Path resolves into " + std::string(*tree));
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return path;
      }
      return IoError::os(errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      return IoError::os(errno);
    }
    target.resize(static_cast<std::size_t>(n));
    // A relative link is resolved against the directory that holds it.
    path = target.starts_with('/') ? std::move(target) : std::string(split_name(path).first) + target;
  }
  return IoError::os(ELOOP);
}

// A name for the temporary file of `name`: hidden, unlikely to exist, and no longer than a name may be
// (the target's name is shortened, at a UTF-8 character boundary, when needed).
std::string temp_name(std::string_view name) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  const std::size_t room = kMaxNameLength - 1 - kTempTag.size() - kTempRandomDigits;
  if (name.size() > room) {
    name = name.substr(0, text::utf8_cut_length(name, room));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(1 + name.size() + kTempTag.size() + kTempRandomDigits);
  text += '.';
  text += name;
  text += kTempTag;
  std::uint64_t bits = random();
  for (std::size_t i = 0; i < kTempRandomDigits; ++i) {
    text += kHex[bits & 0xF];
    bits >>= 4;
  }
  return text;
}

// Where a download writes: the file it replaces, and the temporary file beside it that receives the body;
// or, in place, the file itself.
struct Target {
  std::string path;       // the destination, with symbolic links followed
  std::string temp_path;  // the temporary file, in the same directory (empty in place)
  int fd = -1;            // the temporary file (or the destination in place), open for writing
  // Set when the directory refused the temporary file but the destination can be written: the destination
  // is then truncated and written directly, as a plain download would; `in_place` holds the refusal's text.
  std::optional<std::string> in_place;
};

// Checks the destination and creates the temporary file. A destination in /proc or /dev, or reached through
// them, is refused before anything is opened. An existing destination must be a regular file that can be
// opened for writing (it is opened, not created or truncated, and closed again); the temporary file gets its
// permission bits, or 0666 less the umask when there is none. When the directory does not let the temporary
// file be created but the existing destination is writable, the destination itself is opened, truncated.
boost::system::result<Target, IoError> prepare_target(const std::string& destination) {
  auto path = follow_links(destination);
  if (!path) {
    return path.error();
  }
  std::optional<mode_t> existing_mode;
  struct stat st {};
  if (::stat(destination.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return IoError::os(EISDIR);
    }
    // Devices, pipes and sockets are never replaced by a file, nor opened (opening some has effects).
    if (!S_ISREG(st.st_mode)) {
      return IoError::os(EINVAL);
    }
    const int probe = ::open(destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (probe < 0) {
      return IoError::os(errno);
    }
    ::close(probe);
    existing_mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return IoError::os(errno);
  } else if (destination.ends_with('/')) {
    // What creating a file under a name that ends in "/" reports.
    return IoError::os(EISDIR);
  }

  const auto [directory, name] = split_name(*path);
  Target target;
  for (int attempt = 0; attempt < 8; ++attempt) {
    target.temp_path = std::string(directory) + temp_name(name);
    target.fd = ::open(target.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                       existing_mode.value_or(0666));
    if (target.fd >= 0 || errno != EEXIST) {
      break;
    }
  }
  if (target.fd < 0 && existing_mode && (errno == EACCES || errno == EPERM)) {
    target.in_place = sys::os_error_text(errno);
    target.temp_path.clear();
    target.fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (target.fd < 0) {
      return IoError::os(errno);
    }
    target.path = std::move(*path);
    return target;
  }
  if (target.fd < 0) {
    return IoError::os(errno);
  }
  track_temp_file(target.temp_path);
  // The umask applied at creation; the replaced file's bits are kept exactly.
  if (existing_mode && ::fchmod(target.fd, *existing_mode) != 0) {
    const int error = errno;
    ::close(target.fd);
    remove_temp_file(target.temp_path);
    return IoError::os(error);
  }
  target.path = std::move(*path);
  return target;
}

// Writes all of `size` bytes at the file's position.
boost::system::result<void, IoError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return IoError::os(errno);
    }
    if (n == 0) {
      return IoError::other("failed to write whole buffer");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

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

// Flushes the directory that holds `path`, so that a rename in it lasts across a power cut. Failures
// are ignored: the rename has happened, and some file systems cannot flush a directory.
void sync_directory_of(const std::string& path) {
  const std::string_view directory = split_name(path).first;
  const std::string name = directory.empty() ? std::string(".") : std::string(directory);
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The temporary file of a running download. Unless committed, it is removed when the download ends: by
// remove() on a failure, or by the destructor when the coroutine unwinds after a cancellation. Written in
// place (empty temporary path), there is nothing to remove: the destination keeps what was written.
class TempFile {
 public:
  explicit TempFile(Target target)
      : file_(std::make_shared<FileHandle>(target.fd)),
        temp_path_(std::move(target.temp_path)),
        path_(std::move(target.path)),
        armed_(!temp_path_.empty()) {}
  ~TempFile() {
    if (armed_) {
      file_.reset();
      remove_temp_file(temp_path_);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Shared with each write while it runs on the blocking pool.
  const std::shared_ptr<FileHandle>& file() const noexcept { return file_; }

  // Closes and removes the temporary file, on the blocking pool. In place, only closes the file.
  net::awaitable<void> remove() {
    auto job = [file = file_, path = temp_path_]() noexcept {
      file->close();
      return path.empty() ? 0 : remove_temp_file(path);
    };
    co_await sys::run_blocking(std::move(job));
    armed_ = false;
  }

  // Flushes the temporary file to storage, closes it, renames it over the target and flushes the directory,
  // on the blocking pool: the target is then the old file or the complete new one even across a power cut.
  // In place, the file is flushed and closed. On failure the temporary file is still there (remove() it).
  net::awaitable<boost::system::result<void, IoError>> commit() {
    auto job = [file = file_, from = temp_path_,
                to = path_]() noexcept -> boost::system::result<void, IoError> {
      if (::fsync(file->get()) != 0) {
        return IoError::os(errno);
      }
      file->close();
      if (from.empty()) {
        return {};
      }
      if (rename_temp_file(from, to) != 0) {
        return IoError::os(errno);
      }
      sync_directory_of(to);
      return {};
    };
    auto renamed = co_await sys::run_blocking(std::move(job));
    if (renamed) {
      armed_ = false;
    }
    co_return renamed;
  }

 private:
  std::shared_ptr<FileHandle> file_;
  std::string temp_path_;
  std::string path_;
  bool armed_;
};

// What the body loop keeps: where chunks go, the registry entry it updates, and its counts.
struct Sink {
  const model::AppState& state;
  const std::string& id;
  std::uint64_t total = 0;
  std::shared_ptr<FileHandle> file;
  std::uint64_t downloaded = 0;
  std::uint32_t chunks = 0;  // wraps, as a 32-bit count does
};

// Writes one chunk on the blocking pool, then counts it: the "Downloading" event every 500th chunk and the
// registry update. Fails with the write's error (no event) or the registry's error (logged).
net::awaitable<Outcome> write_chunk(Sink& sink, http_client::Bytes chunk) {
  const std::size_t size = chunk.size();
  auto job = [file = sink.file, chunk = std::move(chunk)]() noexcept {
    return write_all(file->get(), chunk.data(), chunk.size());
  };
  auto written = co_await sys::run_blocking(std::move(job));
  if (!written) {
    co_return DownloadError(std::move(written).error());
  }
  co_await stop_if_cancelled();
  sink.downloaded += size;
  sink.chunks += 1;
  if (sink.chunks % kChunksPerEvent == 0) {
    TLOG_INFO(kTarget, "Downloading",
              {Field::number("downloaded", sink.downloaded), Field::number("total", sink.total)});
  }
  if (auto recorded = sink.state.set_progress(sink.id, sink.downloaded, sink.total); !recorded) {
    TLOG_ERROR(kTarget, recorded.error().text);
    co_return DownloadError(std::move(recorded).error());
  }
  co_return Outcome();
}

// The condition of the pair (write and count one chunk, read the next): a failed write or registry update
// ends the read at once, since the download fails whatever the read brings; a read that ends or fails
// leaves the write to finish, so that the chunk before it is counted.
struct StopReadingWhenWritingFails {
  net::cancellation_type_t operator()(const std::exception_ptr& failure,
                                      const Outcome& counted) const noexcept {
    return failure || !counted ? net::cancellation_type::terminal : net::cancellation_type::none;
  }
  net::cancellation_type_t operator()(const std::exception_ptr&,
                                      const http_client::BytesStream::Item&) const noexcept {
    return net::cancellation_type::none;
  }
};

// "Error creating download file: <error>, <destination as given>", logged.
DownloadError file_error(const IoError& error, const std::string& destination) {
  std::string text = "Error creating download file: " + error.text + ", " + destination;
  TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
  return DownloadError(std::move(text));
}

}  // namespace

std::string DownloadError::text() const {
  if (const auto* text = std::get_if<std::string>(&cause_)) {
    return *text;
  }
  if (const auto* io = std::get_if<IoError>(&cause_)) {
    return io->text;
  }
  if (const auto* registry = std::get_if<model::RegistryError>(&cause_)) {
    return registry->text;
  }
  return std::get<http_client::Error>(cause_).to_string();
}

net::awaitable<Outcome> download(std::shared_ptr<const model::AppState> state, std::string id,
                                 std::string url, std::string destination, std::string token) {
  return download(std::move(state), std::move(id), std::move(url), std::move(destination), std::move(token),
                  http_client::ClientBuilder());
}

net::awaitable<Outcome> download(std::shared_ptr<const model::AppState> state, std::string id,
                                 std::string url, std::string destination, std::string token,
                                 http_client::ClientBuilder client_config) {
  // 1. A client of its own, dropped with the download. Building fails only when the TLS library cannot be
  // set up; that fails the download with the client's error.
  auto built = client_config.build();
  if (!built) {
    co_return DownloadError(std::move(built).error());
  }
  const http_client::Client client = std::move(*built);

  // 2.
  TLOG_INFO(kTarget, "Starting download",
            {Field::display("url", loggable_url(url)), Field::display("destination", destination)});

  // 3. The source.
  if (!is_allowed_domain(url)) {
    std::string text = "Downloads are only allowed if they originate from vestrel";
    TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
    co_return DownloadError(std::move(text));
  }

  // A path the system's calls would cut short at its NUL is refused before the file system is touched.
  if (contains_nul(destination)) {
    co_return file_error(IoError::other(std::string(path_with_nul_text)), destination);
  }

  // 4. The directories.
  auto directories = co_await create_parent_dirs(destination);
  co_await stop_if_cancelled();
  if (!directories) {
    std::string text = "Error creating directories: " + directories.error().text;
    TLOG_ERROR(kTarget, "", {Field::debug("msg", text)});
    co_return DownloadError(std::move(text));
  }

  // 5. The start record. The identifier is held until the download returns: its entry is not removed to
  // keep the registry's budget meanwhile.
  const model::ProgressRegistry::Hold hold = state->hold_progress(id);
  if (auto started = state->set_progress(id, 0, std::nullopt); !started) {
    TLOG_ERROR(kTarget, started.error().text);
    co_return DownloadError(std::move(started).error());
  }

  // 6. The request.
  http_client::RequestBuilder request = client.request("GET", url);
  request.header("Authorization", "Bearer " + token);
  auto response = co_await request.send();
  co_await stop_if_cancelled();
  if (!response) {
    co_return DownloadError(std::move(response).error());
  }

  // 7. The status.
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    std::string text = "Failed to download file. " + sys::status_display(status);
    TLOG_ERROR(kTarget, text);
    co_return DownloadError(std::move(text));
  }

  // 8, 9. The announced length.
  const std::optional<std::uint64_t> total = response->content_length();
  if (!total) {
    co_return DownloadError(std::string("Failed to get content length"));
  }
  TLOG_INFO(kTarget, "Content length total", {Field::number("total", *total)});

  // 10.
  http_client::BytesStream body = std::move(*response).bytes_stream();

  // 11. The file: the destination checked, and a temporary file beside it that takes the body.
  auto prepare = [destination =
                      expand_tilde(destination)]() noexcept -> boost::system::result<Target, IoError> {
    try {
      return prepare_target(destination);
    } catch (...) {
      return IoError::other(background_task_failed);
    }
  };
  auto prepared = co_await sys::run_blocking(std::move(prepare));
  // Owned before anything else, so that a cancellation noticed just below still removes it.
  std::optional<TempFile> temp;
  std::optional<std::string> in_place;
  if (prepared) {
    in_place = prepared->in_place;
    temp.emplace(std::move(*prepared));
  }
  co_await stop_if_cancelled();
  if (!temp) {
    co_return file_error(prepared.error(), destination);
  }
  if (in_place) {
    TLOG_WARN(kTarget, "Writing download file in place",
              {Field::display("destination", destination), Field::display("reason", *in_place)});
  }

  // 12. The body: each chunk is written and counted while the next one is read.
  const auto executor = co_await net::this_coro::executor;
  Sink sink{*state, id, *total, temp->file()};
  http_client::BytesStream::Item item = co_await body.next();
  while (item && *item) {
    auto pair = net::experimental::make_parallel_group(
        net::co_spawn(executor, write_chunk(sink, std::move(**item)), net::deferred),
        net::co_spawn(executor, body.next(), net::deferred));
    auto [order, write_failure, counted, read_failure, next] =
        co_await std::move(pair).async_wait(StopReadingWhenWritingFails(), net::use_awaitable);
    if (write_failure) {
      std::rethrow_exception(write_failure);
    }
    // The read was cancelled then: whatever it ended with does not matter.
    if (!counted) {
      co_await temp->remove();
      co_return std::move(counted).error();
    }
    if (read_failure) {
      std::rethrow_exception(read_failure);
    }
    item = std::move(next);
  }
  if (item) {
    co_await temp->remove();
    co_return DownloadError(std::move(*item).error());
  }

  // The finished file replaces the target.
  auto committed = co_await temp->commit();
  co_await stop_if_cancelled();
  if (!committed) {
    co_await temp->remove();
    co_return file_error(committed.error(), destination);
  }

  // 13, 14.
  TLOG_INFO(kTarget, "Download finished successfully",
            {Field::display("destination", destination), Field::number("downloaded", sink.downloaded),
             Field::number("total", *total)});
  co_return Outcome();
}

}  // namespace portwick::file
