#include "src/file/download.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cctype>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client/client.hpp"
#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "src/file/replacement.hpp"
#include "src/model/app_state.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using net::ip::tcp;
using namespace std::chrono_literals;
using portwick::file::download;
using portwick::file::TransferError;
using portwick::model::AppState;
using portwick::model::FileProgress;
using Outcome = boost::system::result<void, TransferError>;

constexpr const char* kHost = "files.vestrel.com";
constexpr const char* kRefused = "Downloads are only allowed if they originate from vestrel";

std::vector<std::string> matching(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.find(part) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// A peer on an ephemeral loopback port, serving connections one after the other on its own thread: it
// reads each request head, keeps it, and hands the connection to the test's script, which works on the
// socket with blocking calls (so that the next connection waits for it).
class Peer {
 public:
  using Script = std::function<void(tcp::socket&)>;

  explicit Peer(Script script)
      : script_(std::move(script)),
        server_([this](test_support::PeerConnection& connection) { return serve(connection); }) {}

  std::string url(std::string_view path = "/file.bin") const {
    return "http://" + std::string(kHost) + ":" + std::to_string(port()) + std::string(path);
  }
  unsigned short port() const { return server_.port(); }
  int accepted() const { return server_.connections(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
  }

 private:
  net::awaitable<void> serve(test_support::PeerConnection& connection) {
    auto head = co_await connection.read_until("\r\n\r\n");
    if (!head) {
      co_return;
    }
    {
      std::lock_guard lock(mutex_);
      heads_.push_back(std::move(*head));
    }
    tcp::socket& socket = connection.socket();
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    script_(socket);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  test_support::LoopbackServer server_;  // last: stopped before the rest goes
};

void send(tcp::socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  net::write(socket, net::buffer(bytes.data(), bytes.size()), ec);
}

// The values of the header `name` (lower case) in a request head, without the white space around them.
std::vector<std::string> header_values(const std::string& head, std::string_view name) {
  std::vector<std::string> values;
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string field = line.substr(0, colon);
    std::transform(field.begin(), field.end(), field.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (field != name) {
      continue;
    }
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    values.push_back(value);
  }
  return values;
}

std::string ok_head(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Holds the connection until the client closes it: true when it did within `limit`.
bool closed_by_client(tcp::socket& socket, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char sink[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      const ssize_t n = ::recv(socket.native_handle(), sink, sizeof sink, 0);
      if (n <= 0) {
        return true;
      }
    }
  }
  return false;
}

// Bytes that differ from one position to the next, so that a shifted or repeated piece shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::optional<FileProgress> progress(const AppState& state, std::string_view id) {
  auto entry = state.registry.get(id);
  return entry ? *entry : std::nullopt;
}

http_client::ClientBuilder client_config() {
  http_client::ClientBuilder builder;
  builder.use_system_proxies(false).resolve(kHost, {net::ip::make_address("127.0.0.1")});
  builder.resolve("evil.example", {net::ip::make_address("127.0.0.1")});
  return builder;
}

struct Finished {
  bool done = false;
  std::optional<Outcome> outcome;
  std::exception_ptr failure;

  std::string text() const {
    if (!outcome.has_value()) {
      return "<no outcome>";
    }
    return outcome->has_value() ? "<success>" : outcome->error().text();
  }
};

// Runs one download on a context of this thread. `cancel_when`, checked between handlers on the loop, cancels
// it (terminal) the first time it holds. A download run beside another (from a peer's script) uses the pool
// for blocking work of the one it runs beside (`own_pool` false).
Finished run(std::shared_ptr<AppState> state, std::string id, std::string url, std::string destination,
             std::string token = "s3cret-t0ken", std::function<bool()> cancel_when = nullptr,
             bool own_pool = true) {
  net::io_context io;
  std::optional<sys::BlockingPool> blocking;  // joined before `io` goes
  if (own_pool) {
    blocking.emplace();
  }
  net::cancellation_signal cancel;
  Finished finished;
  const portwick::model::Transfer transfer = *state->start(std::move(id), io.get_executor());
  net::co_spawn(io,
                download(transfer, std::move(url), std::move(destination), std::move(token), client_config()),
                net::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr failure, Outcome outcome) {
                  finished.done = true;
                  finished.failure = failure;
                  if (!failure) {
                    finished.outcome = std::move(outcome);
                  }
                }));
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool cancelled = false;
  bool check_queued = false;
  while (!finished.done && std::chrono::steady_clock::now() < until) {
    if (io.stopped()) {
      io.restart();
    }
    if (cancel_when && !cancelled && !check_queued) {
      // Checked and emitted by a handler of the loop: a cancellation emitted from outside the loop reaches
      // the coroutine only through a queued handler, behind completions that would still run first.
      check_queued = true;
      net::post(io, [&] {
        check_queued = false;
        if (!cancelled && cancel_when()) {
          cancel.emit(net::cancellation_type::terminal);
          cancelled = true;
        }
      });
    }
    io.run_one_for(2ms);
  }
  EXPECT_TRUE(finished.done);
  // A job on the blocking pool counts as work of this context until it has let go of it: run the context
  // out of work before it goes away.
  while (!io.stopped() && std::chrono::steady_clock::now() < until) {
    io.run_one_for(2ms);
  }
  EXPECT_TRUE(io.stopped());
  return finished;
}

class Download : public ::testing::Test {
 protected:
  // The events of the download's own module.
  std::vector<std::string> events() { return log_.take("portwick::file"); }

  test_support::LogCapture log_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  const test_support::TempDir scratch_{"download_test"};
};

// A source outside the allowed domains: the two events, and nothing else happens.
TEST_F(Download, RefusedSourceLogsAndStops) {
  // The peer answers for the refused name too: nothing may reach it.
  Peer peer([](tcp::socket& s) { send(s, ok_head(2) + "hi"); });
  const std::string refused = "http://evil.example:" + std::to_string(peer.port()) + "/x";
  const struct {
    std::string url;
    std::string logged;
  } cases[] = {
      {refused, refused},
      {"http://ann:pa55@evil.example/x", "http://evil.example/x"},
      {"http://files.vestrel.com.evil.example/x", "http://files.vestrel.com.evil.example/x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    const fs::path destination = scratch_ / "new" / "deeper" / "file.bin";
    const Finished finished = run(state_, "refused", c.url, destination.string());
    EXPECT_EQ(finished.text(), kRefused) << c.url;
    const auto lines = events();
    ASSERT_EQ(lines.size(), 2u) << c.url;
    EXPECT_EQ(lines[0], "INFO portwick::file: Starting download url=" + c.logged +
                            " destination=" + destination.string());
    EXPECT_EQ(lines[1], "ERROR portwick::file: msg=\"" + std::string(kRefused) + "\"");
    EXPECT_FALSE(fs::exists(scratch_ / "new")) << c.url;
    EXPECT_EQ(progress(*state_, "refused"), std::nullopt);
  }
  EXPECT_EQ(peer.accepted(), 0);
}

// The request carries the token as a bearer credential, an empty one included; no event and no error text
// shows it.
TEST_F(Download, TokenGoesOnlyIntoTheAuthorizationHeader) {
  Peer peer([](tcp::socket& s) { send(s, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"); });
  for (const std::string token : {"s3cret-t0ken", ""}) {
    const Finished finished =
        run(state_, "t", peer.url("/a/b.bin?q=1"), (scratch_ / "b.bin").string(), token);
    EXPECT_EQ(finished.text(), "Failed to download file. 404 Not Found");
    const std::string head = peer.heads().back();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a/b.bin?q=1 HTTP/1.1");
    // Optional white space around a field value is not part of it: "Bearer " goes out as "Bearer".
    const std::string expected = token.empty() ? "Bearer" : "Bearer " + token;
    EXPECT_EQ(header_values(head, "authorization"), std::vector<std::string>{expected}) << head;
    for (const auto& line : events()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
  }
}

// Answers that end the download before the file step: the start record stays, and no file appears.
TEST_F(Download, StatusAndLengthFailures) {
  const struct {
    std::string reply;
    std::string text;
    bool logged;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
       "Failed to download file. 404 Not Found", true},
      {"HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\n\r\n",
       "Failed to download file. 599 <unknown status code>", true},
      {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", "Failed to download file. 302 Found", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "Failed to get content length", false},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello", "Failed to get content length", false},
  };
  for (const auto& c : cases) {
    Peer peer([&](tcp::socket& s) { send(s, c.reply); });
    const Finished finished = run(state_, "s", peer.url(), (scratch_ / "s.bin").string());
    EXPECT_EQ(finished.text(), c.text);
    EXPECT_EQ(progress(*state_, "s"), (FileProgress{std::nullopt, 0})) << c.text;
    EXPECT_TRUE(scratch_.names().empty()) << c.text;
    const auto lines = events();
    EXPECT_EQ(matching(lines, "ERROR").size(), c.logged ? 1u : 0u) << c.text;
    if (c.logged) {
      EXPECT_THAT(lines, ::testing::Contains("ERROR portwick::file: " + c.text));
    }
    EXPECT_TRUE(matching(lines, "Content length total").empty()) << c.text;
  }
}

// A new file in a new directory: the body, the events, the registry, and a new file's mode.
TEST_F(Download, NewFile) {
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  Peer peer([&](tcp::socket& s) { send(s, ok_head(body.size()) + body); });
  const mode_t old_mask = ::umask(022);
  const fs::path destination = scratch_ / "new" / "deeper" / "big.bin";
  const Finished finished = run(state_, "n", peer.url(), destination.string());
  ::umask(old_mask);
  ASSERT_EQ(finished.text(), "<success>");
  EXPECT_TRUE(read_file(destination) == body);
  EXPECT_EQ(fs::status(destination).permissions(), static_cast<fs::perms>(0644));
  EXPECT_EQ(scratch_.names(destination.parent_path()), std::set<std::string>{"big.bin"});
  EXPECT_EQ(progress(*state_, "n"), (FileProgress{body.size(), body.size()}));
  const auto lines = events();
  const std::string size = std::to_string(body.size());
  EXPECT_THAT(lines, ::testing::Contains("INFO portwick::file: Content length total total=" + size));
  EXPECT_EQ(lines.back(), "INFO portwick::file: Download finished successfully destination=" +
                              destination.string() + " downloaded=" + size + " total=" + size);
  EXPECT_TRUE(matching(lines, "ERROR").empty());
}

// An existing file is replaced and keeps its permission bits; a symbolic link is written through; a link
// whose target does not exist yet gets that target; an empty body leaves an empty file.
TEST_F(Download, ReplacingExistingTargets) {
  const std::string body = pattern(200 * 1024);
  Peer peer([&](tcp::socket& s) { send(s, ok_head(body.size()) + body); });
  const mode_t old_mask = ::umask(022);

  const fs::path plain = scratch_ / "plain.bin";
  write_file(plain, "old content");
  fs::permissions(plain, static_cast<fs::perms>(0666));
  EXPECT_EQ(run(state_, "r", peer.url(), plain.string()).text(), "<success>");
  EXPECT_TRUE(read_file(plain) == body);
  EXPECT_EQ(fs::status(plain).permissions(), static_cast<fs::perms>(0666));

  const fs::path real = scratch_ / "real.bin";
  const fs::path link = scratch_ / "link.bin";
  write_file(real, "old content");
  fs::create_symlink("real.bin", link);
  EXPECT_EQ(run(state_, "r", peer.url(), link.string()).text(), "<success>");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(read_file(real) == body);

  const fs::path dangling = scratch_ / "dangling.bin";
  fs::create_symlink("later.bin", dangling);
  EXPECT_EQ(run(state_, "r", peer.url(), dangling.string()).text(), "<success>");
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(read_file(scratch_ / "later.bin") == body);
  ::umask(old_mask);

  EXPECT_EQ(scratch_.names(),
            (std::set<std::string>{"plain.bin", "real.bin", "link.bin", "dangling.bin", "later.bin"}));
  events();
}

TEST_F(Download, EmptyBodyTruncatesAndRecordsNothingMore) {
  Peer peer([](tcp::socket& s) { send(s, ok_head(0)); });
  const fs::path destination = scratch_ / "empty.bin";
  write_file(destination, "old content");
  ASSERT_EQ(run(state_, "e", peer.url(), destination.string()).text(), "<success>");
  EXPECT_EQ(fs::file_size(destination), 0u);
  EXPECT_EQ(progress(*state_, "e"), (FileProgress{std::nullopt, 0}));
  const auto lines = events();
  EXPECT_THAT(lines, ::testing::Contains("INFO portwick::file: Content length total total=0"));
  EXPECT_EQ(lines.back(), "INFO portwick::file: Download finished successfully destination=" +
                              destination.string() + " downloaded=0 total=0");
}

// A body of exactly 1,200 chunks: the peer sends each chunk only once the registry shows the one before,
// so every chunk is its own read, and the registry is seen after each of them.
TEST_F(Download, EveryChunkIsRecordedAndEvery500thLogged) {
  constexpr std::size_t kChunks = 1200;
  constexpr std::size_t kChunkSize = 1000;
  const std::string body = pattern(kChunks * kChunkSize);
  std::vector<std::optional<FileProgress>> seen;
  std::optional<Peer> peer;
  peer.emplace([&](tcp::socket& s) {
    send(s, ok_head(body.size()));
    seen.push_back(progress(*state_, "c"));
    for (std::size_t i = 0; i < kChunks; ++i) {
      send(s, std::string_view(body).substr(i * kChunkSize, kChunkSize));
      const std::uint64_t expected = (i + 1) * kChunkSize;
      if (!wait_until([&] {
            const auto now = progress(*state_, "c");
            return now && now->bytes >= expected;
          })) {
        return;
      }
      seen.push_back(progress(*state_, "c"));
    }
  });
  const fs::path destination = scratch_ / "chunks.bin";
  ASSERT_EQ(run(state_, "c", peer->url(), destination.string()).text(), "<success>");
  EXPECT_TRUE(read_file(destination) == body);
  // The download may end before the peer recorded the last chunk's progress: let its thread finish first.
  peer.reset();

  ASSERT_EQ(seen.size(), kChunks + 1);
  EXPECT_EQ(seen[0], (FileProgress{std::nullopt, 0}));
  for (std::size_t i = 1; i <= kChunks; ++i) {
    ASSERT_EQ(seen[i], (FileProgress{body.size(), i * kChunkSize})) << "after chunk " << i;
  }
  const auto downloading = matching(events(), "Downloading");
  EXPECT_EQ(downloading, (std::vector<std::string>{
                             "INFO portwick::file: Downloading downloaded=500000 total=1200000",
                             "INFO portwick::file: Downloading downloaded=1000000 total=1200000",
                         }));
}

// The registry refusing the start record: logged, and no request goes out.
TEST_F(Download, RegistryRefusingTheStart) {
  Peer peer([](tcp::socket& s) { send(s, ok_head(2) + "hi"); });
  state_->registry.poison_for_testing();
  const std::string text = "Failed to set progress: poisoned lock: another task failed inside";
  EXPECT_EQ(run(state_, "p", peer.url(), (scratch_ / "p.bin").string()).text(), text);
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_EQ(events().back(), "ERROR portwick::file: " + text);
  EXPECT_TRUE(scratch_.names().empty());
}

// The registry refusing an update in the loop: logged, the old file kept, no temporary file left.
TEST_F(Download, RegistryRefusingAnUpdate) {
  const std::string body = pattern(8 * 1000);
  Peer peer([&](tcp::socket& s) {
    send(s, ok_head(body.size()));
    for (std::size_t i = 0; i < 8; ++i) {
      send(s, std::string_view(body).substr(i * 1000, 1000));
      const bool recorded = wait_until([&] {
        const auto now = progress(*state_, "u");
        return now && now->bytes >= (i + 1) * 1000;
      });
      if (!recorded || i == 2) {
        state_->registry.poison_for_testing();
        send(s, std::string_view(body).substr((i + 1) * 1000, 1000));
        closed_by_client(s, 10s);
        return;
      }
    }
  });
  const fs::path destination = scratch_ / "u.bin";
  write_file(destination, "old content");
  const std::string text = "Failed to set progress: poisoned lock: another task failed inside";
  EXPECT_EQ(run(state_, "u", peer.url(), destination.string()).text(), text);
  EXPECT_EQ(read_file(destination), "old content");
  EXPECT_EQ(scratch_.names(), std::set<std::string>{"u.bin"});
  EXPECT_EQ(events().back(), "ERROR portwick::file: " + text);
}

// The directory step failing: logged, nothing recorded, no connection.
TEST_F(Download, DirectoryStepFailing) {
  Peer peer([](tcp::socket& s) { send(s, ok_head(2) + "hi"); });
  write_file(scratch_ / "plain", "x");
  const std::string text = "Error creating directories: Not a directory (os error 20)";
  EXPECT_EQ(run(state_, "d", peer.url(), (scratch_ / "plain" / "sub" / "f.bin").string()).text(), text);
  EXPECT_EQ(progress(*state_, "d"), std::nullopt);
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_EQ(events().back(), "ERROR portwick::file: msg=\"" + text + "\"");
}

// Destinations that cannot be replaced by a file fail at the file step, untouched.
TEST_F(Download, DestinationsThatAreNoRegularFile) {
  const std::string directory = (scratch_ / "dir.bin").string();
  fs::create_directory(directory);
  const std::string fifo = (scratch_ / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // No extension inside a missing directory: the directory step creates the destination as a directory.
  const std::string missing = (scratch_ / "missing" / "archive").string();
  const std::pair<std::string, std::string> cases[] = {
      {directory, "Is a directory (os error 21)"},
      {fifo, "Invalid argument (os error 22)"},
      {missing, "Is a directory (os error 21)"},
  };
  Peer peer([](tcp::socket& s) { send(s, ok_head(5) + "hello"); });
  for (const auto& [destination, error] : cases) {
    const std::string text = "Error creating download file: " + error + ", " + destination;
    EXPECT_EQ(run(state_, "f", peer.url(), destination).text(), text);
    EXPECT_EQ(progress(*state_, "f"), (FileProgress{std::nullopt, 0}));
    EXPECT_EQ(events().back(), "ERROR portwick::file: msg=\"" + text + "\"");
  }
  EXPECT_TRUE(fs::is_directory(directory) && fs::is_empty(directory));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(missing) && fs::is_empty(missing));
  EXPECT_EQ(scratch_.names(), (std::set<std::string>{"dir.bin", "fifo.bin", "missing"}));
}

// The finished file cannot replace the destination (it became a directory meanwhile): the file step's
// text, logged, after the last chunk was recorded; no temporary file is left.
TEST_F(Download, RenameFailingAfterTheLastChunk) {
  const std::string body = pattern(20000);
  const fs::path destination = scratch_ / "r.bin";
  Peer peer([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 10000));
    wait_until([&] {
      const auto now = progress(*state_, "m");
      return now && now->bytes == 10000;
    });
    fs::remove(destination);
    fs::create_directory(destination);
    send(s, std::string_view(body).substr(10000));
  });
  write_file(destination, "old content");
  const std::string text =
      "Error creating download file: Is a directory (os error 21), " + destination.string();
  EXPECT_EQ(run(state_, "m", peer.url(), destination.string()).text(), text);
  EXPECT_EQ(progress(*state_, "m"), (FileProgress{20000, 20000}));
  EXPECT_TRUE(fs::is_directory(destination) && fs::is_empty(destination));
  EXPECT_EQ(scratch_.names(), std::set<std::string>{"r.bin"});
  const auto lines = events();
  EXPECT_EQ(lines.back(), "ERROR portwick::file: msg=\"" + text + "\"");
  EXPECT_TRUE(matching(lines, "Download finished").empty());
}

// The destination's folder is moved while the body arrives (a file manager renames it): the finished file
// is not put where the folder went, and nothing of it stays anywhere. Only the folder found at the
// destination's path when the body has ended counts: moved with nothing in its place, or with a link to
// another folder in its place, the download fails as a rename by path would; with a link to the moved
// folder itself, the destination's path still reaches it and the download succeeds there.
TEST_F(Download, FolderMovedDuringTheBody) {
  const std::string body = pattern(20000);
  enum class Left { nothing, link_elsewhere, link_to_moved };
  const struct {
    const char* name;
    Left left;
  } cases[] = {{"moved", Left::nothing},
               {"link to another folder left", Left::link_elsewhere},
               {"link to the moved folder left", Left::link_to_moved}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = scratch_ / "folder";
    const fs::path moved = scratch_ / "moved";
    const fs::path other = scratch_ / "other";
    fs::create_directory(folder);
    fs::create_directory(other);
    write_file(folder / "f.bin", "old content");
    Peer peer([&](tcp::socket& s) {
      send(s, ok_head(body.size()) + body.substr(0, 10000));
      wait_until([&] {
        const auto now = progress(*state_, "mv");
        return now && now->bytes == 10000;
      });
      fs::rename(folder, moved);
      if (c.left == Left::link_elsewhere) {
        fs::create_directory_symlink(other, folder);
      } else if (c.left == Left::link_to_moved) {
        fs::create_directory_symlink(moved, folder);
      }
      send(s, std::string_view(body).substr(10000));
    });
    const std::string destination = (folder / "f.bin").string();
    const Finished finished = run(state_, "mv", peer.url(), destination);
    if (c.left == Left::link_to_moved) {
      EXPECT_EQ(finished.text(), "<success>");
      EXPECT_TRUE(read_file(moved / "f.bin") == body);
    } else {
      EXPECT_EQ(finished.text(),
                "Error creating download file: No such file or directory (os error 2), " + destination);
      EXPECT_EQ(read_file(moved / "f.bin"), "old content");
    }
    EXPECT_EQ(scratch_.names(moved), std::set<std::string>{"f.bin"});
    EXPECT_TRUE(fs::is_empty(other));
    events();
    fs::remove_all(folder);
    fs::remove_all(moved);
    fs::remove_all(other);
  }
}

// The longest destinations the system accepts can be written: a path of PATH_MAX - 1 bytes, and a name of
// NAME_MAX bytes (the temporary file's name is shortened to fit). The path's events carry it whole.
TEST_F(Download, LongestPathsAndNames) {
  const std::string body = pattern(5000);
  Peer peer([&](tcp::socket& s) { send(s, ok_head(body.size()) + body); });
  std::string deep = scratch_.path().string();
  while (deep.size() + 1 + 200 + 1 + 20 < PATH_MAX - 1) {
    deep += "/" + std::string(200, 'd');
  }
  const std::string file_name = "f.bin";
  std::string long_path =
      deep + "/" + std::string(PATH_MAX - 1 - deep.size() - 1 - file_name.size(), 'n') + file_name;
  ASSERT_EQ(long_path.size(), static_cast<std::size_t>(PATH_MAX - 1));
  fs::create_directory(scratch_ / "n");
  const std::string long_name = (scratch_ / "n" / (std::string(NAME_MAX - 4, 'x') + ".bin")).string();
  for (const std::string& destination : {long_path, long_name}) {
    SCOPED_TRACE(destination.size());
    ASSERT_EQ(run(state_, "long", peer.url(), destination).text(), "<success>");
    EXPECT_TRUE(read_file(destination) == body);
    const fs::path folder = fs::path(destination).parent_path();
    EXPECT_EQ(scratch_.names(folder), std::set<std::string>{fs::path(destination).filename().string()});
    const auto lines = events();
    EXPECT_EQ(matching(lines, "Expanded path: ").at(0),
              "INFO portwick::file: Expanded path: " + logging::debug_string(destination));
    EXPECT_EQ(matching(lines, "Download finished successfully").at(0),
              "INFO portwick::file: Download finished successfully destination=" + destination +
                  " downloaded=5000 total=5000");
  }
}

// A destination never names a temporary file of a download: the other download would lose its file to this
// one, or this one to the other's clean-up. Refused at the file step, through a link as well, while the
// other download goes on and ends well.
TEST_F(Download, TemporaryFileNamesAreRefusedAsDestinations) {
  const std::string body = pattern(20000);
  const fs::path destination = scratch_ / "a.bin";
  const fs::path link = scratch_ / "link.bin";
  std::mutex refusals_mutex;  // written by the peer's thread
  std::vector<std::string> refusals;
  Peer second([&](tcp::socket& s) { send(s, ok_head(5) + "hello"); });
  Peer first([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 10000));
    wait_until([&] {
      const auto now = progress(*state_, "first");
      return now && now->bytes == 10000;
    });
    std::string temp;
    for (const std::string& name : scratch_.names()) {
      if (name != "a.bin") {
        temp = name;
      }
    }
    fs::create_symlink(temp, link);
    for (const fs::path& target : {scratch_ / temp, link}) {
      std::string text = run(state_, "second", second.url(), target.string(), "t", nullptr, false).text();
      const std::lock_guard lock(refusals_mutex);
      refusals.push_back(std::move(text));
    }
    send(s, std::string_view(body).substr(10000));
  });
  EXPECT_EQ(run(state_, "first", first.url(), destination.string()).text(), "<success>");
  EXPECT_TRUE(read_file(destination) == body);
  const std::lock_guard lock(refusals_mutex);
  ASSERT_EQ(refusals.size(), 2u);
  for (const std::string& text : refusals) {
    EXPECT_TRUE(
        text.starts_with("Error creating download file: Name reserved for the temporary files of "
                         "downloads, " +
                         scratch_.path().string()))
        << text;
  }
  EXPECT_EQ(scratch_.names(), (std::set<std::string>{"a.bin", "link.bin"}));
  events();
}

TEST(TempFileName, TheFormOfTemporaryFileNames) {
  const struct {
    std::string_view name;
    bool temp;
  } cases[] = {
      {".a.bin.tessamoor-0123456789abcdef", true},
      {"..tessamoor-0123456789abcdef", true},
      {"..bin.tessamoor-ffffffffffffffff", true},
      {"a.bin.tessamoor-0123456789abcdef", false},
      {".a.bin.tessamoor-0123456789ABCDEF", false},
      {".a.bin.tessamoor-0123456789abcde", false},
      {".a.bin.tessamoor-0123456789abcdefa", false},
      {".a.bin.tessamoor_0123456789abcdef", false},
      {".tessamoor-0123456789abcdef", false},
      {"a.bin", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portwick::file::is_temp_file_name(c.name), c.temp) << c.name;
  }
}

// A connection cut in the middle of the body: the client's error, the registry at the last chunk, the old
// file intact, no temporary file.
TEST_F(Download, ConnectionCutInTheBody) {
  const std::string body = pattern(10000);
  Peer peer([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 4000));
    wait_until([&] {
      const auto now = progress(*state_, "x");
      return now && now->bytes == 4000;
    });
  });
  const fs::path destination = scratch_ / "x.bin";
  write_file(destination, "old content");
  EXPECT_EQ(run(state_, "x", peer.url(), destination.string()).text(), "error decoding response body");
  EXPECT_EQ(progress(*state_, "x"), (FileProgress{10000, 4000}));
  EXPECT_EQ(read_file(destination), "old content");
  EXPECT_EQ(scratch_.names(), std::set<std::string>{"x.bin"});
  EXPECT_TRUE(matching(events(), "ERROR").empty());
}

// A limit on the size of files this process writes (the signal it raises ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// A write failing while the peer holds back the rest of the body: the download fails at once with the
// write's error, closes the connection, keeps the old file and leaves no temporary file. The peer sends
// less than one piece, so the read after the failing write has nothing to read and waits.
TEST_F(Download, WriteFailureEndsThePendingRead) {
  const std::string body = pattern(1024 * 1024);
  std::atomic<bool> closed{false};
  Peer peer([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 100 * 1024));
    closed = closed_by_client(s, 20s);
  });
  const fs::path destination = scratch_ / "w.bin";
  write_file(destination, "old content");
  Finished finished;
  const auto started = std::chrono::steady_clock::now();
  {
    const FileSizeLimit limit(64 * 1024);
    finished = run(state_, "w", peer.url(), destination.string());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(finished.text(), "File too large (os error 27)");
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
  EXPECT_EQ(read_file(destination), "old content");
  EXPECT_EQ(scratch_.names(), std::set<std::string>{"w.bin"});
  const auto recorded = progress(*state_, "w");
  ASSERT_TRUE(recorded.has_value());
  EXPECT_LE(recorded->bytes, 64u * 1024);
  EXPECT_TRUE(matching(events(), "ERROR").empty());
}

// Cancelling the awaiting coroutine while the body is read: the download ends there, closes the
// connection, removes its temporary file, keeps the old file, and logs and records nothing more.
TEST_F(Download, CancellationWhileReading) {
  const std::string body = pattern(1024 * 1024);
  std::atomic<bool> closed{false};
  Peer peer([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 100 * 1024));
    closed = closed_by_client(s, 20s);
  });
  const fs::path destination = scratch_ / "c.bin";
  write_file(destination, "old content");
  std::optional<FileProgress> at_cancel;
  const Finished finished = run(state_, "k", peer.url(), destination.string(), "t", [&] {
    const auto now = progress(*state_, "k");
    if (now && now->bytes > 0) {
      at_cancel = now;
      return true;
    }
    return false;
  });
  ASSERT_TRUE(finished.failure);
  try {
    std::rethrow_exception(finished.failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), net::error::operation_aborted);
  }
  EXPECT_TRUE(wait_until([&] { return closed.load(); }));
  EXPECT_EQ(read_file(destination), "old content");
  EXPECT_EQ(scratch_.names(), std::set<std::string>{"c.bin"});
  EXPECT_EQ(progress(*state_, "k"), at_cancel);
  const auto lines = events();
  EXPECT_TRUE(matching(lines, "ERROR").empty());
  EXPECT_TRUE(matching(lines, "Download finished").empty());
}

// A destination holding a NUL is refused before the file system is touched: the system's calls would see
// only the part before the NUL, and "dl/real.bin\0/../x" would create dl/real.bin.
TEST_F(Download, DestinationWithANulIsRefusedBeforeTheFileSystemIsTouched) {
  Peer peer([](tcp::socket& s) { send(s, ok_head(5) + "hello"); });
  const std::string destination = (scratch_ / "dl" / "real.bin").string() + std::string("\0/../x", 6);
  const std::string text = "Error creating download file: Path contains a NUL character, " + destination;
  EXPECT_EQ(run(state_, "nul", peer.url(), destination).text(), text);
  EXPECT_TRUE(scratch_.names().empty());
  EXPECT_EQ(progress(*state_, "nul"), std::nullopt);
  EXPECT_EQ(peer.accepted(), 0);
  const auto lines = events();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ERROR portwick::file: msg=" + logging::debug_string(text));
}

// Destinations in /proc or /dev, or reached through them, are refused at the file step before anything is
// opened: /dev/stdout and /proc/self/fd/N name whatever file a descriptor of this process is open on (for
// the service, its own log).
TEST_F(Download, DestinationsResolvingIntoProcOrDevAreRefused) {
  const fs::path log = scratch_ / "out.log";
  write_file(log, "log content");
  const int fd = ::open(log.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string by_fd = std::to_string(fd);
  fs::create_symlink("/proc/self/fd/" + by_fd, scratch_ / "via-proc.bin");
  fs::create_symlink("/dev/stdout", scratch_ / "via-dev.bin");
  fs::create_symlink("via-proc.bin", scratch_ / "via-link.bin");
  const std::pair<std::string, std::string> cases[] = {
      {"/proc/self/fd/" + by_fd, "/proc"},
      {"/dev/fd/" + by_fd, "/proc"},
      {"/dev/stdout", "/dev"},
      {"/dev/null", "/dev"},
      {(scratch_ / "via-proc.bin").string(), "/proc"},
      {(scratch_ / "via-dev.bin").string(), "/dev"},
      {(scratch_ / "via-link.bin").string(), "/proc"},
  };
  Peer peer([](tcp::socket& s) { send(s, ok_head(5) + "hello"); });
  for (const auto& [destination, tree] : cases) {
    const std::string text = "Error creating download file: Path resolves into " + tree + ", " + destination;
    EXPECT_EQ(run(state_, "dev", peer.url(), destination).text(), text);
    EXPECT_EQ(events().back(), "ERROR portwick::file: msg=\"" + text + "\"");
  }
  ::close(fd);
  EXPECT_EQ(read_file(log), "log content");
  EXPECT_EQ(scratch_.names(),
            (std::set<std::string>{"out.log", "via-proc.bin", "via-dev.bin", "via-link.bin"}));
}

// A directory in which no file can be created: immutable for root (who may write anywhere), read-only for
// others. Undone when it goes.
class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(fs::path path) : path_(std::move(path)) {
    if (::geteuid() == 0) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
      flags |= FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      ::close(fd);
      reason_ = "Operation not permitted (os error 1)";
    } else {
      fs::permissions(path_, static_cast<fs::perms>(0555));
      reason_ = "Permission denied (os error 13)";
    }
  }
  ~UnwritableDirectory() {
    if (immutable_) {
      const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      ::close(fd);
    } else {
      fs::permissions(path_, static_cast<fs::perms>(0755));
    }
  }
  bool usable() const { return immutable_ || ::geteuid() != 0; }
  const std::string& reason() const { return reason_; }

 private:
  fs::path path_;
  bool immutable_ = false;
  std::string reason_;
};

// Where the directory refuses the temporary file but the destination can be written, the destination is
// written in place, with no event of its own; a new file there still fails.
TEST_F(Download, InPlaceWhenTheDirectoryIsNotWritable) {
  const std::string body = pattern(300 * 1024);
  Peer peer([&](tcp::socket& s) { send(s, ok_head(body.size()) + body); });
  const fs::path dir = scratch_ / "locked";
  fs::create_directory(dir);
  write_file(dir / "kept.bin", "old content that is longer than nothing");
  fs::create_symlink("kept.bin", dir / "link.bin");
  const UnwritableDirectory locked(dir);
  if (!locked.usable()) {
    GTEST_SKIP() << "the file system cannot make a directory immutable";
  }
  for (const std::string name : {"kept.bin", "link.bin"}) {
    const fs::path destination = dir / name;
    ASSERT_EQ(run(state_, "p", peer.url(), destination.string()).text(), "<success>") << name;
    EXPECT_TRUE(read_file(dir / "kept.bin") == body) << name;
    const auto lines = events();
    EXPECT_TRUE(matching(lines, "WARN").empty()) << name;
    EXPECT_TRUE(matching(lines, " in place").empty()) << name;
    EXPECT_EQ(matching(lines, "Download finished successfully").size(), 1u) << name;
    write_file(dir / "kept.bin", "old");
  }
  // A body cut short leaves what was written in place, as a plain download would.
  Peer cut([&](tcp::socket& s) {
    send(s, ok_head(body.size()) + body.substr(0, 4000));
    wait_until([&] {
      const auto now = progress(*state_, "cut");
      return now && now->bytes == 4000;
    });
  });
  EXPECT_EQ(run(state_, "cut", cut.url(), (dir / "kept.bin").string()).text(),
            "error decoding response body");
  EXPECT_EQ(read_file(dir / "kept.bin"), body.substr(0, 4000));
  const fs::path fresh = dir / "new.bin";
  EXPECT_EQ(run(state_, "p", peer.url(), fresh.string()).text(),
            "Error creating download file: " + locked.reason() + ", " + fresh.string());
  EXPECT_EQ(scratch_.names(dir), (std::set<std::string>{"kept.bin", "link.bin"}));
  events();
}

}  // namespace
