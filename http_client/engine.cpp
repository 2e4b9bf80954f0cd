#include "http_client/engine.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <utility>

#include "http_client/body_piece.hpp"
#include "http_client/request_writer.hpp"
#include "http_client/response_body.hpp"

namespace http_client {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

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

namespace {

constexpr auto kAsTuple = net::as_tuple(net::use_awaitable);
// The largest response head accepted.
constexpr std::uint32_t kHeaderLimit = 256 * 1024;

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
                                                    ResponseParser& parser, bool& folded) {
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

net::awaitable<PieceItem> EngineBody::next_piece() {
  BodyItem item = co_await next();
  if (!item) {
    co_return std::nullopt;
  }
  if (!*item) {
    co_return PieceItem(item->error());
  }
  co_return PieceItem(BodyPiece(std::move(**item)));
}

bool Engine::closed_while_idle(const SourceError& error) noexcept {
  return dynamic_cast<const ClosedWhileIdle*>(&error) != nullptr;
}

Engine::Engine(Connector connector, PoolSettings pool)
    : pool_(std::make_shared<ConnectionPool>(pool)), connector_(std::move(connector)) {}

Engine::~Engine() = default;

std::size_t Engine::idle_count() const {
  return pool_->idle_count();
}

net::awaitable<boost::system::result<EngineResponse, SourcePtr>> Engine::send(EngineRequest request) const {
  PoolKey key = pool_key_of(request.url);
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
  live.splice = conn.splice;
  live.tls_info = std::move(conn.tls_info);
  live.key = std::move(key);
  live.pool = pool_;

  const bool head_request = request.method == "HEAD";
  // A peer may answer before it has read the whole request and then close: the answer, when it arrived,
  // is the result (the connection is not reused), else the write's failure.
  const RequestWritten written = co_await write_request(live.stream, request, live.is_proxy);
  const SourcePtr& write_error = written.error;
  if (write_error && !written.connection_failed) {
    co_return write_error;
  }

  auto parser = std::make_unique<ResponseParser>();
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
      parser = std::make_unique<ResponseParser>();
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

  BodyFraming framing = BodyFraming::Parsed;
  if (parser->is_done()) {
    framing = BodyFraming::Empty;
  } else if (!parser->chunked() && parser->content_length()) {
    framing = BodyFraming::Sized;
  }
  const bool keep_alive = parser->keep_alive() && !parser->need_eof() && !write_error;
  response.body = read_response_body(std::move(live), std::move(parser), framing, keep_alive);
  co_return response;
}

}  // namespace http_client
