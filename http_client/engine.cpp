// Under AddressSanitizer, g++ 12 reports the optionals of Beast's parser and the results kept in coroutine
// frames as possibly uninitialised; they are not.
#if defined(__SANITIZE_ADDRESS__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http_client/engine.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "lib/sys/sockets.hpp"

namespace http_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// The largest response head accepted.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;
};

PoolKey key_of(const url::Url& u) {
  return PoolKey{std::string(u.scheme()), std::string(u.host()), u.port_or_default().value_or(0)};
}

SourcePtr io_error(std::string_view what, boost::system::error_code ec) {
  return text_error(std::string(what), system_error(ec));
}

SourcePtr incomplete_body() {
  return text_error("end of file before message length reached");
}

// Whether an idle connection can carry another request: the peer has neither closed it nor sent anything
// (anything sent while idle, a close alert included, means it is going away).
bool looks_alive(Stream& stream) {
  if (SSL* ssl = stream.tls_handle(); ssl != nullptr && SSL_has_pending(ssl) == 1) {
    return false;
  }
  char byte;
  const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// How many piece buffers a body keeps for reuse (a reader that hands pieces to a writer holds a few).
constexpr std::size_t kKeptPieceBuffers = 4;
// A body of known length on a bare TCP socket is read in pieces of at least this many bytes, when they arrive
// within kGatherTime: a peer that sends in small segments (a proxy, say) would otherwise wake the reader, and
// the piece's consumer, once per segment.
constexpr std::size_t kGatherBytes = 64 * 1024;
constexpr std::chrono::microseconds kGatherTime{2000};

// A piece buffer, reused while no reader holds a piece of it.
struct PieceBuffer {
  PieceBuffer() : data(new char[kBodyPieceSize]) {}
  std::unique_ptr<char[]> data;
};

}  // namespace

std::string_view to_string(Version v) noexcept {
  switch (v) {
    case Version::Http09:
      return "HTTP/0.9";
    case Version::Http10:
      return "HTTP/1.0";
    case Version::Http11:
      return "HTTP/1.1";
    case Version::Http2:
      return "HTTP/2.0";
    case Version::Http3:
      return "HTTP/3.0";
  }
  return "HTTP/1.1";
}

class Engine::Pool : public std::enable_shared_from_this<Engine::Pool> {
 public:
  explicit Pool(PoolSettings settings) : settings_(settings) {}

  std::optional<Conn> checkout(const PoolKey& key) {
    std::deque<Idle> dead;
    std::optional<Conn> found;
    {
      std::lock_guard lock(mutex_);
      const auto it = idle_.find(key);
      if (it == idle_.end()) {
        return std::nullopt;
      }
      auto& list = it->second;
      // Most recently used first: it is the least likely to have been closed by the peer.
      while (!list.empty() && !found) {
        Idle entry = std::move(list.back());
        list.pop_back();
        if (entry.timer) {
          entry.timer->cancel();
        }
        if (looks_alive(*entry.conn.stream)) {
          found = std::move(entry.conn);
        } else {
          dead.push_back(std::move(entry));
        }
      }
      if (list.empty()) {
        idle_.erase(it);
      }
    }
    return found;
  }

  void put(PoolKey key, Conn conn) {
    if (settings_.idle_timeout && settings_.idle_timeout->count() <= 0) {
      return;
    }
    Idle entry;
    entry.conn = std::move(conn);
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    if (list.size() >= settings_.max_idle_per_host) {
      return;
    }
    entry.id = ++next_id_;
    if (settings_.idle_timeout) {
      entry.timer =
          std::make_unique<net::steady_timer>(entry.conn.stream->get_executor(), *settings_.idle_timeout);
      entry.timer->async_wait([weak = weak_from_this(), key, id = entry.id](boost::system::error_code ec) {
        if (ec) {
          return;
        }
        if (auto pool = weak.lock()) {
          pool->expire(key, id);
        }
      });
    }
    list.push_back(std::move(entry));
  }

  std::size_t idle_count() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [key, list] : idle_) {
      n += list.size();
    }
    return n;
  }

 private:
  struct Idle {
    Conn conn;
    std::uint64_t id = 0;
    std::unique_ptr<net::steady_timer> timer;
  };

  void expire(const PoolKey& key, std::uint64_t id) {
    std::optional<Idle> closing;
    std::lock_guard lock(mutex_);
    const auto it = idle_.find(key);
    if (it == idle_.end()) {
      return;
    }
    auto& list = it->second;
    for (auto e = list.begin(); e != list.end(); ++e) {
      if (e->id == id) {
        closing.emplace(std::move(*e));
        list.erase(e);
        break;
      }
    }
    if (list.empty()) {
      idle_.erase(it);
    }
  }

  PoolSettings settings_;
  mutable std::mutex mutex_;
  std::map<PoolKey, std::deque<Idle>> idle_;
  std::uint64_t next_id_ = 0;
};

namespace {

// The connection while a response body is read from it.
struct LiveConn {
  AnyStream stream;
  beast::flat_buffer buffer;
  bool is_proxy = false;
  std::optional<TlsInfo> tls_info;
  PoolKey key;
  std::weak_ptr<Engine::Pool> pool;
};

class ResponseBody final : public EngineBody {
 public:
  enum class Mode : unsigned char { Empty, Sized, Parsed };

  ResponseBody(LiveConn live, std::unique_ptr<http::response_parser<http::buffer_body>> parser, Mode mode,
               bool keep_alive)
      : live_(std::move(live)), parser_(std::move(parser)), mode_(mode), keep_alive_(keep_alive) {
    if (mode_ == Mode::Sized) {
      remaining_ = parser_->content_length_remaining().value_or(0);
      exact_ = remaining_;
    } else if (mode_ == Mode::Empty) {
      exact_ = 0;
    }
  }

  // A bodiless response leaves the connection at once.
  void finish_if_empty() {
    if (mode_ == Mode::Empty || (mode_ == Mode::Sized && remaining_ == 0)) {
      finish();
    }
  }

  std::optional<std::uint64_t> exact_size() const noexcept override { return exact_; }

  net::awaitable<BodyItem> next() override {
    if (pending_error_) {
      auto error = std::move(pending_error_);
      co_return BodyItem(std::move(error));
    }
    if (finished_) {
      co_return std::nullopt;
    }
    switch (mode_) {
      case Mode::Empty:
        finish();
        co_return std::nullopt;
      case Mode::Sized:
        co_return co_await next_sized();
      case Mode::Parsed:
        co_return co_await next_parsed();
    }
    co_return std::nullopt;
  }

 private:
  // A buffer that no reader holds any more: one of the few kept for reuse (so that a steady stream
  // allocates nothing), else a new one, kept when there is room.
  char* piece_buffer() {
    buffer_.reset();
    for (const auto& kept : spare_) {
      if (kept && kept.use_count() == 1) {
        buffer_ = kept;
        return buffer_->data.get();
      }
    }
    buffer_ = std::make_shared<PieceBuffer>();
    for (auto& kept : spare_) {
      if (!kept) {
        kept = buffer_;
        break;
      }
    }
    return buffer_->data.get();
  }

  Bytes piece(std::size_t size) const { return Bytes(buffer_, buffer_->data.get(), size); }

  // A failure after `filled` bytes of a piece: the bytes go out first, the error with the next call.
  BodyItem fail(SourcePtr error, std::size_t filled) {
    close();
    if (filled == 0) {
      return BodyItem(std::move(error));
    }
    pending_error_ = std::move(error);
    return BodyItem(piece(filled));
  }

  net::awaitable<BodyItem> next_sized() {
    if (remaining_ == 0) {
      finish();
      co_return std::nullopt;
    }
    char* data = piece_buffer();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBodyPieceSize, remaining_));
    std::size_t filled = 0;
    // Bytes that arrived with the head come first.
    if (live_.buffer.size() > 0) {
      const std::size_t n = std::min(want, live_.buffer.size());
      std::memcpy(data, live_.buffer.data().data(), n);
      live_.buffer.consume(n);
      filled = n;
    }
    // Then read straight into the piece until it is full or nothing more is there at once. On a bare TCP
    // socket the reader first waits (briefly) until a good part of the piece is there.
    bool gathering = live_.stream.layer().is_bare_tcp();
    const std::size_t enough = std::min(want, kGatherBytes);
    std::optional<net::steady_timer> timer;
    while (filled < want) {
      const std::size_t queued = filled > 0 || gathering ? live_.stream.layer().available() : 0;
      if (gathering && filled < enough && queued < enough - filled) {
        const boost::system::error_code failed = co_await wait_gathered(enough - filled, timer, gathering);
        if (failed) {
          remaining_ -= filled;
          co_return fail(io_error("error reading a body from connection", failed), filled);
        }
        if (!gathering) {
          continue;  // the time is up: read on as without gathering
        }
        // Readable: the bytes are there, or the end of the stream, which the read meets.
      } else if (filled > 0 && queued == 0) {
        break;
      }
      auto [ec, n] =
          co_await live_.stream.async_read_some(net::buffer(data + filled, want - filled), kAsTuple);
      filled += n;
      if (ec) {
        remaining_ -= filled;
        co_return fail(
            ec == net::error::eof ? incomplete_body() : io_error("error reading a body from connection", ec),
            filled);
      }
    }
    remaining_ -= filled;
    if (remaining_ == 0) {
      finish();
    }
    co_return BodyItem(piece(filled));
  }

  net::awaitable<BodyItem> next_parsed() {
    if (parser_->is_done()) {
      finish();
      co_return std::nullopt;
    }
    char* data = piece_buffer();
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
        co_return fail(ec == http::error::partial_message
                           ? incomplete_body()
                           : io_error("error reading a body from connection", ec),
                       filled);
      }
      if (filled > 0 && live_.buffer.size() == 0 && live_.stream.layer().available() == 0) {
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
    co_return BodyItem(piece(filled));
  }

  // Waits until `needed` more bytes of the piece are there (or the stream ends or fails), for kGatherTime
  // from the piece's first wait at most; when that time is up, `gathering` ends. The socket's receive
  // low-water mark lets the reader sleep until the bytes it waits for are all there; it never exceeds what
  // the body still owes, so the end of the body always wakes the reader.
  net::awaitable<boost::system::error_code> wait_gathered(std::size_t needed,
                                                          std::optional<net::steady_timer>& timer,
                                                          bool& gathering) {
    set_low_water(needed);
    if (!timer) {
      timer.emplace(co_await net::this_coro::executor, kGatherTime);
    }
    auto readable_or_late = net::experimental::make_parallel_group(
        live_.stream.layer().socket().async_wait(net::ip::tcp::socket::wait_read, net::deferred),
        timer->async_wait(net::deferred));
    auto [order, ready, expired] = co_await std::move(readable_or_late)
                                       .async_wait(net::experimental::wait_for_one(), net::use_awaitable);
    if (order[0] == 1) {
      // The time is up: the piece takes what is there (the reader waits as usual when nothing is).
      set_low_water(1);
      gathering = false;
      co_return boost::system::error_code();
    }
    co_return ready;
  }

  // The socket's receive low-water mark (1, the default, outside a gathering wait).
  void set_low_water(std::size_t bytes) {
    if (bytes == low_water_) {
      return;
    }
    if (sys::set_receive_low_water(live_.stream.layer().socket().native_handle(), bytes)) {
      low_water_ = bytes;
    }
  }

  // The response was read to its end: the connection goes back to the pool when it may be kept alive and
  // nothing beyond the response was received.
  void finish() {
    if (finished_) {
      return;
    }
    finished_ = true;
    if (live_.stream.valid()) {
      set_low_water(1);
    }
    auto pool = live_.pool.lock();
    if (keep_alive_ && pool && live_.buffer.size() == 0 && live_.stream.valid()) {
      pool->put(std::move(live_.key),
                Conn{live_.stream.release(), live_.is_proxy, std::move(live_.tls_info)});
    }
    close();
  }

  void close() {
    finished_ = true;
    live_.stream = AnyStream();
  }

  LiveConn live_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  Mode mode_;
  bool keep_alive_;
  bool finished_ = false;
  std::uint64_t remaining_ = 0;
  std::optional<std::uint64_t> exact_;
  std::shared_ptr<PieceBuffer> buffer_;  // the buffer of the latest piece
  std::array<std::shared_ptr<PieceBuffer>, kKeptPieceBuffers> spare_;
  SourcePtr pending_error_;
  std::size_t low_water_ = 1;  // the socket's receive low-water mark
};

bool method_expects_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Parses a decimal content-length value.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Writes a request body after its head in large writes, in chunked framing when the head says so. Chunks
// that continue one another in the same buffer (slices of one block of a file) are held as one run and
// written from where they are; a short run that the next chunk does not continue is copied into one buffer.
class BodyWriter {
 public:
  BodyWriter(AnyStream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  // Takes the chunk into what is pending; false when the pending bytes must be written first (after a
  // flush the chunk is always taken).
  bool gather(const Bytes& chunk) {
    if (run_.empty()) {
      run_ = chunk;
      return true;
    }
    if (continues_run(chunk) && run_.size() + chunk.size() <= kWriteBytes) {
      run_ = Bytes(run_.owner(), run_.data(), run_.size() + chunk.size());
      return true;
    }
    // A short run is copied behind the buffer's bytes, and the chunk starts the next run.
    if (run_.size() >= kShortRun || filled_ + run_.size() > kWriteBytes) {
      return false;
    }
    if (!buffer_) {
      buffer_ = std::make_unique<char[]>(kWriteBytes);
    }
    std::memcpy(buffer_.get() + filled_, run_.data(), run_.size());
    filled_ += run_.size();
    run_ = chunk;
    return true;
  }

  // Writes what is pending, the copied bytes then the run (framed as one chunk in chunked framing).
  net::awaitable<boost::system::error_code> flush() {
    const std::size_t copied = std::exchange(filled_, 0);
    const Bytes run = std::exchange(run_, Bytes());
    const std::size_t size = copied + run.size();
    if (size == 0) {
      co_return boost::system::error_code();
    }
    char head[24];
    const int head_size = chunked_ ? std::snprintf(head, sizeof head, "%zx\r\n", size) : 0;
    const std::array<net::const_buffer, 4> pieces{
        net::buffer(head, static_cast<std::size_t>(head_size)), net::buffer(buffer_.get(), copied),
        net::buffer(run.data(), run.size()), net::buffer("\r\n", chunked_ ? 2 : 0)};
    auto [ec, n] = co_await net::async_write(stream_, pieces, kAsTuple);
    co_return ec;
  }

  // Ends the body: the last chunk in chunked framing, nothing otherwise.
  net::awaitable<boost::system::error_code> finish() {
    if (!chunked_) {
      co_return boost::system::error_code();
    }
    auto [ec, n] = co_await net::async_write(stream_, net::buffer("0\r\n\r\n", 5), kAsTuple);
    co_return ec;
  }

 private:
  static constexpr std::size_t kWriteBytes = 256 * 1024;
  // A run shorter than this that the next chunk does not continue is copied rather than written alone.
  static constexpr std::size_t kShortRun = 16 * 1024;

  bool continues_run(const Bytes& chunk) const noexcept {
    return chunk.owner() != nullptr && chunk.owner() == run_.owner() &&
           chunk.data() == run_.data() + run_.size();
  }

  AnyStream& stream_;
  bool chunked_;
  Bytes run_;  // chunks that continue one another, written from their own buffer
  std::unique_ptr<char[]> buffer_;
  std::size_t filled_ = 0;
};

// The write's failure, or null when the whole request went out.
using WriteResult = SourcePtr;

// Writes the request: head and whole body in one gathered write, or head then the stream's chunks.
// `io_failure` tells a failure of the connection (the peer may still have answered) from one of the body.
net::awaitable<WriteResult> write_request(AnyStream& stream, EngineRequest& request, bool is_proxy,
                                          bool& io_failure) {
  http::request<http::buffer_body> req;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    req.method_string(request.method);
  } else {
    req.method(verb);
  }
  const url::Url& u = request.url;
  // Towards an http proxy the target is the absolute URL; otherwise path and query.
  if (is_proxy && u.scheme() == "http") {
    req.target(u.without_credentials().without_fragment().href());
  } else {
    req.target(u.request_target());
  }
  req.version(11);
  if (!request.headers.contains("host")) {
    req.insert("host", u.authority());
  }
  for (const auto& h : request.headers.entries()) {
    req.insert(h.name, h.value);
  }

  const bool framed =
      request.headers.contains("content-length") || request.headers.contains("transfer-encoding");
  std::unique_ptr<BodyStream> body_stream = request.body.take_stream();
  std::optional<std::uint64_t> declared;
  if (const std::string* cl = request.headers.get("content-length")) {
    declared = parse_length(*cl);
  }

  if (!body_stream) {
    const Bytes bytes = *request.body.bytes();
    if (!framed && (!bytes.empty() || method_expects_body(request.method))) {
      req.insert("content-length", std::to_string(bytes.size()));
    }
    req.body().data = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
    req.body().size = bytes.size();
    req.body().more = false;
    http::request_serializer<http::buffer_body> sr(req);
    auto [ec, n] = co_await http::async_write(stream, sr, kAsTuple);
    if (ec) {
      io_failure = true;
      co_return io_error("error writing request", ec);
    }
    co_return nullptr;
  }

  if (!framed) {
    if (const auto size = body_stream->exact_size()) {
      declared = *size;
      req.insert("content-length", std::to_string(*size));
    } else {
      req.insert("transfer-encoding", "chunked");
    }
  }
  req.body().data = nullptr;
  req.body().size = 0;
  req.body().more = true;
  const bool chunked = req.chunked();
  http::request_serializer<http::buffer_body> sr(req);
  {
    auto [ec, n] = co_await http::async_write_header(stream, sr, kAsTuple);
    if (ec) {
      io_failure = true;
      co_return io_error("error writing request", ec);
    }
  }

  // The body goes out in large writes (a TLS layer seals one record per contiguous buffer, and a plain
  // socket pays one system call per write).
  BodyWriter writer(stream, chunked);
  std::uint64_t sent = 0;
  while (true) {
    // Chunks at hand are taken without suspending; the stream is awaited only when it has none.
    std::optional<BodyItem> ready = body_stream->ready_next();
    BodyItem item;
    if (ready) {
      item = std::move(*ready);
    } else {
      item = co_await body_stream->next();
    }
    if (!item) {
      break;
    }
    if (!*item) {
      co_return body(item->error()).as_source();
    }
    const Bytes chunk = std::move(**item);
    if (chunk.empty()) {
      continue;
    }
    sent += chunk.size();
    if (declared && sent > *declared) {
      co_return text_error("request body is longer than its declared length");
    }
    if (!writer.gather(chunk)) {
      if (const auto ec = co_await writer.flush()) {
        io_failure = true;
        co_return io_error("error writing a body to connection", ec);
      }
      writer.gather(chunk);
    }
  }
  if (declared && sent != *declared) {
    co_return text_error("request body ended before its declared length");
  }
  boost::system::error_code ec = co_await writer.flush();
  if (!ec) {
    ec = co_await writer.finish();
  }
  if (ec) {
    io_failure = true;
    co_return io_error("error writing a body to connection", ec);
  }
  co_return nullptr;
}

// Where the scan for a folded line of a response head goes on: a line break at the very end of the bytes
// seen so far is judged once the next byte is there.
std::size_t fold_scan_resume(std::size_t scanned) noexcept {
  return scanned >= 2 ? scanned - 2 : 0;
}

// Whether the head at the front of `bytes` (complete or not) holds a line that starts with a space or a
// tab: obsolete line folding (RFC 9112 section 5.2), which a client may refuse and this one does. Scans from
// `from` and leaves in it where the next call starts; stops at the blank line that ends the head.
bool has_folded_line(std::string_view bytes, std::size_t& from) noexcept {
  std::size_t at = from;
  while (true) {
    const std::size_t eol = bytes.find("\r\n", at);
    if (eol == std::string_view::npos || eol + 2 >= bytes.size()) {
      from = fold_scan_resume(bytes.size());
      return false;
    }
    const char next = bytes[eol + 2];
    if (next == ' ' || next == '\t') {
      return true;
    }
    if (next == '\r') {
      from = bytes.size();  // the head ends here; what follows is the body
      return false;
    }
    at = eol + 2;
  }
}

// Reads a response head into `parser` as Beast's async_read_header does, except that a head with a folded
// header line is refused (`folded` set) before the parser, which would join the lines, sees it. Leaves the
// bytes after the head in `buffer`.
net::awaitable<boost::system::error_code> read_head(AnyStream& stream, beast::flat_buffer& buffer,
                                                    http::response_parser<http::buffer_body>& parser,
                                                    bool& folded) {
  std::size_t scanned = 0;
  while (true) {
    if (buffer.size() > 0) {
      const std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (scanned < bytes.size() && has_folded_line(bytes, scanned)) {
        folded = true;
        co_return http::error::bad_field;
      }
      boost::system::error_code ec;
      // The parser takes the start line and the fields it could finish (each followed by the first byte of
      // the next line, which the scan has seen); where the scan goes on moves with the bytes taken.
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      scanned = used <= scanned ? scanned - used : 0;
      if (!ec && parser.is_header_done()) {
        co_return ec;
      }
      if (ec != http::error::need_more) {
        co_return ec;
      }
    }
    const std::size_t size = beast::read_size(buffer, 65536);
    if (size == 0) {
      co_return http::error::buffer_overflow;
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(size), kAsTuple);
    buffer.commit(n);
    if (ec == net::error::eof) {
      // As Beast's own reader: end_of_stream for a peer that closed before a response, partial_message for
      // one that closed in the middle of the head.
      co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) {
      co_return ec;
    }
  }
}

// Marks an error as the close of a reused idle connection; shows the error it wraps as that error.
class ClosedWhileIdle final : public SourceError {
 public:
  explicit ClosedWhileIdle(SourcePtr inner) : inner_(std::move(inner)) {}
  std::string display() const override { return inner_->display(); }
  std::string debug() const override { return inner_->debug(); }
  SourcePtr source() const override { return inner_->source(); }

 private:
  SourcePtr inner_;
};

}  // namespace

bool Engine::closed_while_idle(const SourceError& error) noexcept {
  return dynamic_cast<const ClosedWhileIdle*>(&error) != nullptr;
}

Engine::Engine(Connector connector, PoolSettings pool)
    : pool_(std::make_shared<Pool>(pool)), connector_(std::move(connector)) {}

Engine::~Engine() = default;

std::size_t Engine::idle_count() const {
  return pool_->idle_count();
}

net::awaitable<boost::system::result<EngineResponse, SourcePtr>> Engine::send(EngineRequest request) const {
  PoolKey key = key_of(request.url);
  std::optional<Conn> pooled = pool_->checkout(key);
  const bool reused = pooled.has_value();
  Conn conn;
  if (reused) {
    conn = std::move(*pooled);
  } else {
    // A named target: g++ 12 miscompiles an aggregate temporary passed by value to a coroutine.
    ConnectTarget target{std::string(request.url.scheme()), std::string(request.url.host()),
                         request.url.port()};
    auto connected = co_await connector_.connect(std::move(target));
    if (!connected) {
      co_return text_error("error trying to connect", connected.error());
    }
    conn = std::move(*connected);
  }

  LiveConn live;
  live.stream = AnyStream(std::move(conn.stream));
  live.is_proxy = conn.is_proxy;
  live.tls_info = std::move(conn.tls_info);
  live.key = std::move(key);
  live.pool = pool_;

  const bool head_request = request.method == "HEAD";
  bool io_failure = false;
  // A peer may answer before it has read the whole request and then close: the answer, when it arrived,
  // is the result (the connection is not reused), else the write's failure.
  const SourcePtr write_error = co_await write_request(live.stream, request, live.is_proxy, io_failure);
  if (write_error && !io_failure) {
    co_return write_error;
  }

  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  while (true) {
    parser->header_limit(kHeaderLimit);
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->skip(head_request);
    bool folded = false;
    const boost::system::error_code ec = co_await read_head(live.stream, live.buffer, *parser, folded);
    if (folded) {
      co_return text_error("invalid HTTP response", text_error("header field folded over several lines"));
    }
    if (ec) {
      SourcePtr error;
      if (write_error) {
        error = write_error;
      } else if (ec == http::error::end_of_stream || ec == net::error::eof) {
        error = text_error("connection closed before message completed");
      }
      // A reused connection that ends, or fails, before the first byte of an answer was closed by the
      // peer while it sat in the pool.
      const bool reset = ec == net::error::connection_reset || ec == net::error::broken_pipe;
      if (reused && !parser->got_some() && live.buffer.size() == 0 && (error || reset)) {
        co_return std::make_shared<const ClosedWhileIdle>(error ? error
                                                                : io_error("error reading response", ec));
      }
      if (error) {
        co_return error;
      }
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_version).category()) {
      co_return text_error("invalid HTTP response", system_error(ec));
    }
    if (ec) {
      co_return io_error("error reading response", ec);
    }
    const unsigned status = parser->get().result_int();
    // Informational responses come before the real one and are passed over.
    if (status >= 100 && status < 200 && status != 101) {
      parser = std::make_unique<http::response_parser<http::buffer_body>>();
      continue;
    }
    break;
  }

  auto& msg = parser->get();
  EngineResponse response;
  response.head.status = static_cast<std::uint16_t>(msg.result_int());
  // The parser takes HTTP/1.0 and HTTP/1.1 status lines only (any other version is bad_version above).
  response.head.version = msg.version() == 10 ? Version::Http10 : Version::Http11;
  for (const auto& field : msg) {
    response.head.headers.append(field.name_string(), std::string(field.value()));
  }
  response.head.tls_info = live.tls_info;

  ResponseBody::Mode mode = ResponseBody::Mode::Parsed;
  if (parser->is_done()) {
    mode = ResponseBody::Mode::Empty;
  } else if (!parser->chunked() && parser->content_length()) {
    mode = ResponseBody::Mode::Sized;
  }
  const bool keep_alive = parser->keep_alive() && !parser->need_eof() && !write_error;
  auto body = std::make_unique<ResponseBody>(std::move(live), std::move(parser), mode, keep_alive);
  body->finish_if_empty();
  response.body = std::move(body);
  co_return response;
}

}  // namespace http_client
