// The upload's own steps without a storage endpoint: the file name and media type, the URL as logged, the
// progress-counting body stream over real files, and the failures that end an upload before anything
// reaches the network.
#include "src/file/upload.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/log/log.hpp"
#include "src/file/upload_stream.hpp"
#include "src/model/app_state.hpp"
#include "src/model/presigned_fields.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace model = portwick::model;

using test_support::LogCapture;
using test_support::TempDir;

// A file of `size` bytes ("abc...z" over and over) named `name` in `dir`; its path.
std::string sized_file(const TempDir& dir, const std::string& name, std::size_t size) {
  const std::string p = (dir / name).string();
  std::ofstream out(p, std::ios::binary);
  for (std::size_t i = 0; i < size; ++i) {
    out.put(static_cast<char>('a' + i % 26));
  }
  return p;
}

// ---------------------------------------------------------------------------------------------------------
// File name, media type, logged URL

TEST(FileName, LastComponentOfThePathAsGiven) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a.txt", "a.txt"},
      {"~/Pictures/a.png", "a.png"},
      {"/tmp/dir/report.pdf", "report.pdf"},
      {"dir/sub/", "sub"},
      {"dir/sub///", "sub"},
      {"/x/../y.txt", "y.txt"},
      {"...", "..."},
      {"~", "~"},
      {"", "unknown"},
      {"/", "unknown"},
      {"///", "unknown"},
      {"..", "unknown"},
      {"a/..", "unknown"},
      {"a/../", "unknown"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(portwick::file::upload_file_name(path), name) << path;
  }
}

TEST(MediaType, ByExtensionWithTheFallback) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"a.png", "image/png"},
      {"a.PNG", "image/png"},
      {"report.pdf", "application/pdf"},
      {"a.tar.gz", "application/gzip"},
      {"a.txt", "text/plain"},
      {"archive", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"notes.", "application/octet-stream"},
      {"unknown", "application/octet-stream"},
      {"a.no-such-extension", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(portwick::file::upload_mime_type(name), type) << name;
  }
}

// ---------------------------------------------------------------------------------------------------------
// The progress-counting body stream

struct Pulled {
  std::vector<std::size_t> chunk_sizes;
  std::string bytes;
  std::optional<std::string> error;
  std::size_t at_hand = 0;  // chunks taken without waiting
  // The last chunks pulled, still held, with their offsets; whether every chunk let go of had kept its bytes.
  std::deque<std::pair<std::size_t, http_client::Bytes>> held;
  bool held_intact = true;
};

// Pulls the stream to its end, holding on to the last `hold` chunks as the client holds chunks it has not
// yet written.
Pulled pull_all(std::unique_ptr<http_client::BodyStream> stream,
                const std::function<void(std::size_t chunks)>& after_chunk = nullptr, std::size_t hold = 0) {
  Pulled out;
  test_support::Loop loop;
  auto& io = loop.io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (true) {
          // As the client pulls: a chunk at hand is taken without suspending.
          std::optional<http_client::BodyItem> ready = stream->ready_next();
          http_client::BodyItem item;
          if (ready) {
            item = std::move(*ready);
            ++out.at_hand;
          } else {
            item = co_await stream->next();
          }
          if (!item) {
            break;
          }
          if (!*item) {
            out.error = item->error()->display();
            break;
          }
          if (hold > 0 && out.held.size() == hold) {
            out.held_intact =
                out.held_intact &&
                out.held.front().second.view() == std::string_view(out.bytes).substr(
                                                      out.held.front().first, out.held.front().second.size());
            out.held.pop_front();
          }
          if (hold > 0) {
            out.held.emplace_back(out.bytes.size(), **item);
          }
          out.chunk_sizes.push_back((**item).size());
          out.bytes += (**item).view();
          if (after_chunk) {
            after_chunk(out.chunk_sizes.size());
          }
        }
        // Pulling again after the end gives nothing more.
        EXPECT_FALSE((co_await stream->next()).has_value());
      },
      [](const std::exception_ptr& failure) { EXPECT_FALSE(failure); });
  io.run();
  // The stream's channel belongs to this event loop: the stream goes first.
  stream.reset();
  return out;
}

// The registry entry of `id` (the registry is never poisoned where this is called).
std::optional<model::FileProgress> progress(const model::AppState& state, std::string_view id) {
  auto entry = state.registry.get(id);
  EXPECT_TRUE(entry.has_value());
  return entry ? *entry : std::nullopt;
}

// Records into the registry of `state` under `id`.
portwick::model::Recorder recorder_of(const std::shared_ptr<model::AppState>& state, std::string id) {
  return portwick::model::Recorder(
      std::shared_ptr<portwick::model::ProgressRegistry>(state, &state->registry), std::move(id));
}

int open_read(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) {
      out.push_back(l);
    }
  }
  return out;
}

TEST(ProgressStream, ChunksOfAtMost4096AndOneEventPer500) {
  LogCapture log;
  const TempDir dir("upload-test");
  struct Case {
    std::size_t size;
    std::size_t chunks;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {2048000, 500, {"INFO portwick::file: Uploading uploaded=2048000 file_size=2048000"}},
      {2048001, 501, {"INFO portwick::file: Uploading uploaded=2048000 file_size=2048001"}},
      {2047999, 500, {"INFO portwick::file: Uploading uploaded=2047999 file_size=2047999"}},
      {4096 * 1000,
       1000,
       {"INFO portwick::file: Uploading uploaded=2048000 file_size=4096000",
        "INFO portwick::file: Uploading uploaded=4096000 file_size=4096000"}},
      {10, 1, {}},
  };
  for (const Case& c : cases) {
    const std::string path = sized_file(dir, "f" + std::to_string(c.size), c.size);
    auto state = std::make_shared<model::AppState>();
    auto uploaded = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<model::FileProgress> seen;
    const Pulled p = pull_all(
        portwick::file::make_progress_stream(open_read(path), recorder_of(state, "id"), c.size, uploaded),
        [&](std::size_t) { seen.push_back(*progress(*state, "id")); });
    EXPECT_EQ(p.error, std::nullopt);
    ASSERT_EQ(p.chunk_sizes.size(), c.chunks) << c.size;
    for (std::size_t i = 0; i + 1 < p.chunk_sizes.size(); ++i) {
      ASSERT_EQ(p.chunk_sizes[i], 4096u) << c.size << " chunk " << i;
    }
    EXPECT_EQ(p.bytes, file_text(path));
    // The registry follows every chunk.
    ASSERT_EQ(seen.size(), c.chunks);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i], (model::FileProgress{c.size, std::min<std::uint64_t>((i + 1) * 4096, c.size)}));
    }
    EXPECT_EQ(uploaded->load(), c.size);
    EXPECT_EQ(matching(log.take(), "INFO portwick::file: Uploading"), c.events) << c.size;
  }
}

TEST(ProgressStream, ChunksStillHeldKeepTheirBytesWhileLaterBlocksAreRead) {
  const TempDir dir("upload-test");
  // Several read blocks, none a whole number of the pattern's 26 bytes: a block read into a buffer that a
  // held chunk still shows would change that chunk's bytes.
  const std::size_t size = 5 * 1024 * 1024 + 1000;
  const std::string path = sized_file(dir, "big", size);
  auto state = std::make_shared<model::AppState>();
  for (const std::size_t hold : {1u, 64u, 300u, 700u}) {
    Pulled p = pull_all(portwick::file::make_progress_stream(open_read(path), recorder_of(state, "id"), size),
                        nullptr, hold);
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.bytes, file_text(path)) << hold;
    EXPECT_TRUE(p.held_intact) << hold;
    for (const auto& [offset, chunk] : p.held) {
      EXPECT_EQ(chunk.view(), std::string_view(p.bytes).substr(offset, chunk.size())) << hold;
    }
    // Most chunks come from a block already read, without a wait.
    EXPECT_GT(p.at_hand, p.chunk_sizes.size() / 2) << hold;
  }
}

TEST(ProgressStream, UploadedNeverPassesTheFileSize) {
  const TempDir dir("upload-test");
  const std::string path = sized_file(dir, "grown", 10000);
  auto state = std::make_shared<model::AppState>();
  // The file grew after it was sized at 5000 bytes: all of it is read, the count stops at the size.
  const Pulled p =
      pull_all(portwick::file::make_progress_stream(open_read(path), recorder_of(state, "id"), 5000));
  EXPECT_EQ(p.bytes.size(), 10000u);
  EXPECT_EQ(progress(*state, "id"), (model::FileProgress{5000, 5000}));
}

TEST(ProgressStream, AnEmptyFileEndsAtOnce) {
  const TempDir dir("upload-test");
  auto state = std::make_shared<model::AppState>();
  const Pulled p = pull_all(portwick::file::make_progress_stream(open_read(sized_file(dir, "empty", 0)),
                                                                 recorder_of(state, "id"), 0));
  EXPECT_TRUE(p.chunk_sizes.empty());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(progress(*state, "id"), std::nullopt);
}

TEST(ProgressStream, AReadErrorIsLoggedAndEndsTheStreamWithoutAnError) {
  LogCapture log;
  const TempDir dir("upload-test");
  auto state = std::make_shared<model::AppState>();
  // A directory opens for reading but every read fails.
  const Pulled p = pull_all(
      portwick::file::make_progress_stream(open_read(dir.path().string()), recorder_of(state, "id"), 100));
  EXPECT_TRUE(p.chunk_sizes.empty());
  EXPECT_EQ(p.error, std::nullopt);
  EXPECT_EQ(log.take(), std::vector<std::string>{
                            "ERROR portwick::file: Error setting progress: Is a directory (os error 21)"});
  EXPECT_EQ(progress(*state, "id"), std::nullopt);
}

TEST(ProgressStream, ARefusedRegistryUpdateEndsTheStreamWithItsText) {
  LogCapture log;
  const TempDir dir("upload-test");
  auto state = std::make_shared<model::AppState>();
  const std::string path = sized_file(dir, "f", 5 * 4096);
  const Pulled p =
      pull_all(portwick::file::make_progress_stream(open_read(path), recorder_of(state, "id"), 5 * 4096),
               [&](std::size_t chunks) {
                 if (chunks == 2) {
                   EXPECT_EQ(progress(*state, "id"), (model::FileProgress{5 * 4096, 2 * 4096}));
                   state->registry.poison_for_testing();
                 }
               });
  // The third chunk was read but not handed out.
  EXPECT_EQ(p.chunk_sizes, (std::vector<std::size_t>{4096, 4096}));
  const std::string refusal = "Failed to set progress: poisoned lock: another task failed inside";
  EXPECT_EQ(p.error, refusal);
  EXPECT_EQ(log.take(), std::vector<std::string>{"ERROR portwick::file: Error setting progress: " + refusal});
}

// ---------------------------------------------------------------------------------------------------------
// Failures before anything is sent

// A listening socket on loopback that is never accepted from: after an upload, pending() tells whether the
// upload connected to it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/uploads"; }
  bool pending() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      ::close(c);
      return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

using Outcome = boost::system::result<void, portwick::file::TransferError>;

Outcome run_upload(std::shared_ptr<model::AppState> state, std::string id, std::string path, std::string url,
                   std::string body) {
  test_support::Loop loop;
  const portwick::model::Transfer transfer = *state->start(std::move(id), loop.io.get_executor());
  return loop.run(portwick::file::upload(transfer, std::move(path), std::move(url), std::move(body)));
}

TEST(Upload, AMissingFileFailsWithTheUnexpandedPathAndLeavesTheRegistryAlone) {
  LogCapture log;
  Listener endpoint;
  auto state = std::make_shared<model::AppState>();
  ASSERT_TRUE(state->registry.set("same-id", 7, 70));
  const Outcome r = run_upload(state, "same-id", "/no/such/dir/a.txt", endpoint.url(), R"({"key":"k"})");
  ASSERT_FALSE(r.has_value());
  const std::string text =
      "Error opening upload file: No such file or directory (os error 2), /no/such/dir/a.txt";
  EXPECT_EQ(r.error().text(), text);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"INFO portwick::file: Starting upload url=" +
                                                      endpoint.url() + " file_path=/no/such/dir/a.txt",
                                                  "ERROR portwick::file: msg=\"" + text + "\""}));
  EXPECT_EQ(progress(*state, "same-id"), (model::FileProgress{70, 7}));
  EXPECT_FALSE(endpoint.pending());
}

TEST(Upload, AMalformedBodyFailsAfterTheStartRecordAndSendsNothing) {
  const TempDir dir("upload-test");
  const std::string path = sized_file(dir, "a.txt", 1234);
  for (const std::string_view body : {"", "not json", "[]", "{\"key\":\"k\"", "{\"key\":\"k\"} {}"}) {
    LogCapture log;
    Listener endpoint;
    auto state = std::make_shared<model::AppState>();
    const Outcome r = run_upload(state, "id", path, endpoint.url(), std::string(body));
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().text(), model::read_presigned_fields(body).error()) << body;
    EXPECT_EQ(progress(*state, "id"), (model::FileProgress{1234, 0})) << body;
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 3u) << body;
    EXPECT_EQ(lines[1], "INFO portwick::file: Upload file size file_size=1234");
    EXPECT_EQ(lines[2], "ERROR portwick::file: msg=\"Failed to parse json request\"");
    EXPECT_FALSE(endpoint.pending()) << body;
  }
}

TEST(Upload, URLsTheClientRefusesFailWithBuilderErrors) {
  const TempDir dir("upload-test");
  const std::string path = sized_file(dir, "a.txt", 10);
  struct Case {
    std::string url;
    std::string text;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"not a url", "builder error", "not a url"},
      {"http://[::1", "builder error", "http://[::1"},
      {"ftp://user:pw@127.0.0.1/up", "builder error for url (ftp://127.0.0.1/up)", "ftp://127.0.0.1/up"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    auto state = std::make_shared<model::AppState>();
    const Outcome r = run_upload(state, "id", path, c.url, R"({"key":"k","signature":"secret-signature"})");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(progress(*state, "id"), (model::FileProgress{10, 0})) << c.url;
    const auto lines = log.take();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO portwick::file: Starting upload url=" + c.logged + " file_path=" + path,
                         "INFO portwick::file: Upload file size file_size=10"}));
  }
}

// A port where nothing listens: an upload that got that far fails at once instead of waiting for a reply.
constexpr const char* kClosedPort = "http://127.0.0.1:1/uploads";

// Paths that are not regular files are refused before anything is opened or recorded. A named pipe
// without a writer does not hold the upload: opening one for reading used to wait for a writer for ever,
// taking a thread of the blocking pool with it (the watchdog below opens the writer's end to let such an
// open go on, so that a regression fails instead of hanging).
TEST(Upload, OnlyRegularFilesAreOpened) {
  const TempDir dir("upload-test");
  const std::string fifo = (dir.path() / "pipe.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string link = (dir.path() / "link.png").string();
  fs::create_symlink(fifo, link);
  const std::string folder = (dir.path() / "folder.png").string();
  fs::create_directory(folder);
  const std::string socket_path = (dir.path() / "socket.png").string();
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 1000 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      ADD_FAILURE() << "the upload waited in open()";
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
  });
  const std::pair<std::string, std::string> cases[] = {
      {fifo, "named pipe"},    {link, "named pipe"}, {folder, "directory"}, {"/dev/null", "character device"},
      {socket_path, "socket"},
  };
  for (const auto& [path, kind] : cases) {
    LogCapture log;
    auto state = std::make_shared<model::AppState>();
    ASSERT_TRUE(state->registry.set("same-id", 7, 70));
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = run_upload(state, "same-id", path, kClosedPort, R"({"key":"k"})");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << path;
    const std::string text = "Error opening upload file: Not a regular file (" + kind + "), " + path;
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().text(), text);
    EXPECT_EQ(progress(*state, "same-id"), (model::FileProgress{70, 7})) << path;
    EXPECT_EQ(log.take(), (std::vector<std::string>{"INFO portwick::file: Starting upload url=" +
                                                        std::string(kClosedPort) + " file_path=" + path,
                                                    "ERROR portwick::file: msg=\"" + text + "\""}));
  }
  done = true;
  watchdog.join();
  ::close(listening);
}

// A path holding a NUL is refused before the file system is touched: the system's calls would see only
// the part before the NUL, and "secret.txt\0.png" would send secret.txt as an image.
TEST(Upload, APathWithANulIsRefusedBeforeTheFileSystemIsTouched) {
  const TempDir dir("upload-test");
  const std::string path = sized_file(dir, "secret.txt", 10) + std::string("\0.png", 5);
  LogCapture log;
  auto state = std::make_shared<model::AppState>();
  const Outcome r = run_upload(state, "nul", path, kClosedPort, R"({"key":"k"})");
  const std::string text = "Error opening upload file: Path contains a NUL character, " + path;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), text);
  EXPECT_EQ(progress(*state, "nul"), std::nullopt);
  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR portwick::file: msg=" + logging::debug_string(text));
}

}  // namespace
