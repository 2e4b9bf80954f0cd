// fetch: sends one request with the tessamoor HTTP client and writes the response body to a file or to
// standard output. Integration tests and benchmarks drive the client through it.
//
//   fetch [options] URL
//     -X METHOD              request method (GET)
//     -H "Name: value"       add a header (repeatable)
//     -o FILE                write the body to FILE ("-": standard output, the default)
//     --data TEXT            send TEXT as a whole-bytes body
//     --upload FILE          send FILE as a streamed body (its size is known in advance)
//     --upload-chunked FILE  send FILE as a streamed body of unknown size
//     --resolve HOST:ADDR    answer HOST with ADDR without a lookup (repeatable)
//     --cafile FILE          trust the certificates of FILE besides the system's roots
//     --timeout MS | --connect-timeout MS | --read-timeout MS
//     --no-system-proxy      ignore the proxy settings of the environment and the system
//
// The last line on standard error is a JSON report: {"status", "version", "content_length", "bytes",
// "url", "headers", "error", "body_error"}; an error is {"text", "kind", "sources": [display texts]}.
// Exit status: 0 when a response was read to its end, 1 on a client error, 2 on a usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client/client.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/os_error.hpp"
#include "lib/text/escape.hpp"

namespace net = boost::asio;
using namespace http_client;

namespace {

struct Options {
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string output = "-";
  std::optional<std::string> data;
  std::optional<std::string> upload;
  bool upload_chunked = false;
  std::vector<std::pair<std::string, std::string>> resolve;
  std::vector<std::string> cafiles;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout;
  bool system_proxy = true;
  std::string url;
};

std::string json_error(const Error& e) {
  std::string out = "{\"text\":" + text::json_string(e.to_string()) + ",\"kind\":" +
                    text::json_string(e.status_code() ? "Status" : std::string(debug_name(e.kind()))) +
                    ",\"sources\":[";
  bool first = true;
  for (SourcePtr link = e.source(); link; link = link->source()) {
    if (!first) {
      out += ",";
    }
    first = false;
    out += text::json_string(link->display());
  }
  return out + "]}";
}

// A file read in chunks of 64 KiB as a request body.
class FileStream final : public BodyStream {
 public:
  FileStream(int fd, std::optional<std::uint64_t> size) : fd_(fd), size_(size) {}
  ~FileStream() override { ::close(fd_); }

  net::awaitable<BodyItem> next() override {
    std::string chunk(64 * 1024, '\0');
    const ssize_t n = ::read(fd_, chunk.data(), chunk.size());
    if (n < 0) {
      co_return BodyItem(text_error(sys::os_error_text(errno)));
    }
    if (n == 0) {
      co_return std::nullopt;
    }
    chunk.resize(static_cast<std::size_t>(n));
    co_return BodyItem(Bytes(std::move(chunk)));
  }
  std::optional<std::uint64_t> exact_size() const override { return size_; }

 private:
  int fd_;
  std::optional<std::uint64_t> size_;
};

// Writes chunks to a file descriptor on a thread of its own, so that the next network read overlaps the
// previous write. At most two chunks wait; push() blocks while the queue is full.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), thread_([this] { loop(); }) {}
  ~Writer() { finish(); }

  // Queues a chunk; false once a write has failed.
  bool push(Bytes chunk) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return queue_.size() < 2 || failed_; });
    if (failed_) {
      return false;
    }
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }

  // Waits for every queued chunk; gives the first write error's text, or an empty text.
  std::string finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      ready_.notify_one();
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    return error_;
  }

 private:
  void loop() {
    while (true) {
      Bytes chunk;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) {
          return;
        }
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      std::size_t written = 0;
      while (written < chunk.size()) {
        const ssize_t n = ::write(fd_, chunk.data() + written, chunk.size() - written);
        if (n < 0) {
          std::lock_guard lock(mutex_);
          error_ = "write: " + sys::os_error_text(errno);
          failed_ = true;
          queue_.clear();
          space_.notify_all();
          return;
        }
        written += static_cast<std::size_t>(n);
      }
      // Drop the chunk before making room, so that the client can reuse its buffer.
      chunk = Bytes();
      std::lock_guard lock(mutex_);
      space_.notify_one();
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<Bytes> queue_;
  bool done_ = false;
  bool failed_ = false;
  std::string error_;
  std::thread thread_;
};

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "-X" || a == "-H" || a == "-o" || a == "--data" || a == "--upload" || a == "--upload-chunked" ||
        a == "--resolve" || a == "--cafile" || a == "--timeout" || a == "--connect-timeout" ||
        a == "--read-timeout") {
      const char* v = value();
      if (v == nullptr) {
        return false;
      }
      const std::string s = v;
      if (a == "-X") {
        o.method = s;
      } else if (a == "-H") {
        const auto colon = s.find(':');
        if (colon == std::string::npos) {
          return false;
        }
        std::string val = s.substr(colon + 1);
        while (!val.empty() && val.front() == ' ') {
          val.erase(0, 1);
        }
        o.headers.emplace_back(s.substr(0, colon), val);
      } else if (a == "-o") {
        o.output = s;
      } else if (a == "--data") {
        o.data = s;
      } else if (a == "--upload" || a == "--upload-chunked") {
        o.upload = s;
        o.upload_chunked = a == "--upload-chunked";
      } else if (a == "--resolve") {
        const auto colon = s.find(':');
        if (colon == std::string::npos) {
          return false;
        }
        o.resolve.emplace_back(s.substr(0, colon), s.substr(colon + 1));
      } else if (a == "--cafile") {
        o.cafiles.push_back(s);
      } else {
        const std::chrono::milliseconds ms(std::stoll(s));
        (a == "--timeout" ? o.timeout : a == "--connect-timeout" ? o.connect_timeout : o.read_timeout) = ms;
      }
    } else if (a == "--no-system-proxy") {
      o.system_proxy = false;
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      return false;
    } else {
      o.url = a;
    }
  }
  return !o.url.empty();
}

struct Outcome {
  int exit_code = 1;
  std::string report;
};

net::awaitable<Outcome> run(const Options& o, Client client, int out_fd) {
  Outcome outcome;
  RequestBuilder builder = client.request(o.method, o.url);
  for (const auto& [name, value] : o.headers) {
    builder.header(name, value);
  }
  if (o.data) {
    builder.body(Body(*o.data));
  }
  if (o.upload) {
    const int fd = ::open(o.upload->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      outcome.exit_code = 2;
      outcome.report = "{\"usage\":" + text::json_string(sys::os_error_text(errno)) + "}";
      co_return outcome;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::optional<std::uint64_t> size;
    if (!o.upload_chunked) {
      size = static_cast<std::uint64_t>(st.st_size);
    }
    builder.body(Body::from_stream(std::make_unique<FileStream>(fd, size)));
  }

  auto response = co_await builder.send();
  if (!response) {
    outcome.report = "{\"error\":" + json_error(response.error()) + "}";
    co_return outcome;
  }
  std::string report = "{\"status\":" + std::to_string(response->status()) +
                       ",\"version\":" + text::json_string(to_string(response->version())) +
                       ",\"content_length\":" +
                       (response->content_length() ? std::to_string(*response->content_length()) : "null") +
                       ",\"url\":" + text::json_string(response->url().href()) + ",\"headers\":[";
  bool first = true;
  for (const auto& h : response->headers().entries()) {
    report += std::string(first ? "" : ",") + "[" + text::json_string(h.name) + "," +
              text::json_string(h.value) + "]";
    first = false;
  }
  report += "]";

  std::uint64_t bytes = 0;
  std::optional<Error> body_error;
  Writer writer(out_fd);
  BytesStream stream = std::move(*response).bytes_stream();
  while (auto item = co_await stream.next()) {
    if (!*item) {
      body_error = item->error();
      break;
    }
    bytes += (*item)->size();
    if (!writer.push(std::move(**item))) {
      break;
    }
  }
  if (const std::string failure = writer.finish(); !failure.empty()) {
    outcome.exit_code = 2;
    outcome.report = "{\"usage\":" + text::json_string(failure) + "}";
    co_return outcome;
  }
  report += ",\"bytes\":" + std::to_string(bytes) +
            ",\"body_error\":" + (body_error ? json_error(*body_error) : std::string("null")) + "}";
  outcome.report = std::move(report);
  outcome.exit_code = body_error ? 1 : 0;
  co_return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_args(argc, argv, o)) {
    std::cerr << "usage: fetch [-X METHOD] [-H 'Name: value']... [-o FILE] [--data TEXT | --upload FILE | "
                 "--upload-chunked FILE] [--resolve HOST:ADDR]... [--cafile FILE]... [--timeout MS] "
                 "[--connect-timeout MS] [--read-timeout MS] [--no-system-proxy] URL\n";
    return 2;
  }
  // Name resolution and the trust anchors' load run here; joined once the loop below has run out of work.
  sys::BlockingPool blocking;
  ClientBuilder b;
  b.use_system_proxies(o.system_proxy);
  for (const auto& [host, addr] : o.resolve) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(addr, ec);
    if (ec) {
      std::cerr << "fetch: bad address " << addr << "\n";
      return 2;
    }
    b.resolve(host, {address});
  }
  for (const auto& file : o.cafiles) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    b.add_root_certificate(text.str());
  }
  if (o.timeout) {
    b.timeout(*o.timeout);
  }
  if (o.connect_timeout) {
    b.connect_timeout(*o.connect_timeout);
  }
  if (o.read_timeout) {
    b.read_timeout(*o.read_timeout);
  }
  auto client = b.build();
  if (!client) {
    std::cerr << "{\"error\":" << json_error(client.error()) << "}\n";
    return 1;
  }

  int out_fd = STDOUT_FILENO;
  if (o.output != "-") {
    out_fd = ::open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      std::cerr << "fetch: " << o.output << ": " << sys::os_error_text(errno) << "\n";
      return 2;
    }
  }

  net::io_context io(1);
  Outcome outcome;
  net::co_spawn(io, run(o, std::move(*client), out_fd), [&](std::exception_ptr e, Outcome result) {
    if (e) {
      outcome.exit_code = 1;
      outcome.report = "{\"exception\":true}";
      return;
    }
    outcome = std::move(result);
  });
  io.run();
  blocking.join();
  if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0) {
    std::cerr << "fetch: close: " << sys::os_error_text(errno) << "\n";
    return 2;
  }
  std::cerr << outcome.report << "\n";
  return outcome.exit_code;
}
