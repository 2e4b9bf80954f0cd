#include "src/file/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "lib/sys/os_error.hpp"
#include "lib/text/http_status.hpp"
#include "lib/url/redact.hpp"
#include "src/file/paths.hpp"
#include "src/file/stall.hpp"
#include "src/file/upload_stream.hpp"
#include "src/model/presigned_fields.hpp"

namespace portwick::file {

namespace {

namespace net = boost::asio;
using logging::Field;

constexpr std::string_view kTarget = "portwick::file";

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

namespace {

// Ends once no byte of the body has been taken (the count `uploaded` stays the same) for the stall limit:
// sent, the request has been waiting that long for its reply, or the peer stopped taking its bytes.
net::awaitable<void> until_stalled(std::shared_ptr<const std::atomic<std::uint64_t>> uploaded) {
  const std::chrono::milliseconds limit = stall_limit();
  const std::chrono::milliseconds check = std::max(limit / 8, std::chrono::milliseconds(1));
  net::steady_timer timer(co_await net::this_coro::executor);
  std::uint64_t last = uploaded->load();
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(check);
    co_await timer.async_wait(net::use_awaitable);
    const std::uint64_t now = uploaded->load();
    if (now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved >= limit) {
      co_return;
    }
  }
}

}  // namespace

std::string upload_mime_type(std::string_view file_name) {
  if (!has_extension(file_name)) {
    return std::string(http_client::mime::kOctetStream);
  }
  return std::string(
      http_client::mime::type_for_extension_or_default(file_name.substr(file_name.rfind('.') + 1)));
}

net::awaitable<boost::system::result<void, TransferError>> upload(const model::Transfer& transfer,
                                                                  std::string path, std::string url,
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

  if (auto started = transfer.record(0, file_size); !started) {
    TLOG_ERROR(kTarget, started.error().text);
    co_return TransferError(started.error());
  }
  TLOG_INFO(kTarget, "Upload file size", {Field::number("file_size", file_size)});

  const std::string file_name = upload_file_name(path);
  const std::string mime = upload_mime_type(file_name);

  auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto part = http_client::Part(http_client::Body::from_stream(make_progress_stream(
                                    file.release(), transfer.recorder(), file_size, uploaded)))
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
  // A peer that takes no byte for the stall limit fails the request as a time limit of the client's does.
  using namespace boost::asio::experimental::awaitable_operators;
  // Made apart from the co_await: g++ 12 destroys a temporary inside co_await twice.
  auto watch = until_stalled(uploaded);
  auto sent = co_await (builder.send() || std::move(watch));
  if (sent.index() == 1) {
    http_client::Error stalled = http_client::request(http_client::timed_out());
    if (auto parsed = url::Url::parse(url)) {
      stalled = stalled.with_url(std::move(*parsed));
    }
    co_return TransferError(std::move(stalled));
  }
  auto response = std::get<0>(std::move(sent));
  if (!response) {
    co_return TransferError(response.error());
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    co_return TransferError("Failed to upload file. Status: " + text::status_display(status));
  }

  TLOG_INFO(kTarget, "Finished uploading",
            {Field::display("file_name", file_name), Field::number("uploaded", uploaded->load()),
             Field::number("file_size", file_size)});
  co_return boost::system::result<void, TransferError>();
}

}  // namespace portwick::file
