/*
 * Runs a web service on a test server and talks to it over loopback with blocking clients. The raw
 * client moves bytes and gathers what arrives in one buffer, from which the HTTP/1.1 reader takes
 * one reply at a time. The HTTP/2 client puts an nghttp2 session on top of a raw client: flushing
 * sends what the session has queued, and receiving feeds it the buffer, which runs the callbacks
 * that fill in the per-stream state. Nothing runs in the background, so an HTTP/2 exchange
 * advances only while the caller pumps it.
 */
#include "test_clients.hpp"

#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "lib/web/connection.hpp"

namespace webtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

TestServer::TestServer(std::shared_ptr<const web::Service> service, web::ConnectionOptions options)
    : server_(
          [service = std::move(service), options](test_support::PeerConnection& connection) {
            // The handler keeps its own share of the service, so the service lives at least as
            // long as the handler does.
            return web::serve_connection(std::move(connection.socket()), service, options);
          },
          // One thread runs the loop, as the service runs each of its loops.
          {.threads = 1}) {}

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
}

RawClient::~RawClient() {
  close();
}

void RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the peer into an error, where SIGPIPE would end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      throw std::runtime_error("send failed");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Ends only the sending side: the peer sees the end of input, while its replies can still be read.
void RawClient::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second call harmless, such as the destructor's after an explicit close.
    fd_ = -1;
  }
}

// Collects bytes for the whole wait, without returning early when some arrive. False means that
// the peer closed or the read failed; bytes received before that stay in the buffer.
bool RawClient::read_for(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return true;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return true;
    }
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool RawClient::read_until_closed(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    // Short slices let the deadline be checked between reads, so it is overrun by about one slice
    // at most.
    if (!read_for(50ms)) {
      return true;
    }
  }
  return false;
}

// Parses one reply from the front of the client's buffer, reading more as needed. Bytes past its
// end stay there for the next call, so pipelined replies can be read one by one. Gives nullopt on
// a malformed reply, at the deadline, or when the connection ends with nothing left to parse.
std::optional<Reply> read_reply(RawClient& client, bool head_request, std::chrono::milliseconds deadline) {
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  // A reply to HEAD may announce a content-length but carries no body; without this the parser
  // would wait for one until the deadline.
  parser.skip(head_request);
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string& data = client.received();
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (!data.empty()) {
      const std::size_t used = parser.put(asio::buffer(data), ec);
      data.erase(0, used);
      // need_more only means that the buffered bytes stop short of a complete element; they are
      // kept and parsed again once more have arrived.
      if (ec && ec != http::error::need_more) {
        return std::nullopt;
      }
      if (parser.is_done()) {
        break;
      }
      if (used > 0 && !ec) {
        continue;
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      return std::nullopt;
    }
    if (!client.read_for(20ms) && data.empty()) {
      return std::nullopt;
    }
  }
  Reply reply;
  const auto& message = parser.get();
  reply.status = message.result_int();
  for (const auto& field : message) {
    // Lowercase names make lookups independent of the server's spelling. Repeated fields are
    // joined in order: "a" then "b" gives "a,b".
    std::string& value = reply.headers[lowercase(field.name_string())];
    value += value.empty() ? std::string(field.value()) : "," + std::string(field.value());
  }
  reply.body = message.body();
  return reply;
}

// --- HTTP/2 client ---

struct H2Callbacks {
  // The user pointer is the H2Client that its constructor gave to the session.
  static H2Client& self(void* user) { return *static_cast<H2Client*>(user); }

  // Called for one header field at a time. An interim reply and the final one share the stream's
  // entry: after 100 and then 200, status is 200 while raw_head holds both lines.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user) {
    H2Client::Stream& stream = self(user).streams_[frame->hd.stream_id];
    if (!stream.reply) {
      stream.reply.emplace();
    }
    const std::string field(reinterpret_cast<const char*>(name), namelen);
    const std::string text(reinterpret_cast<const char*>(value), valuelen);
    stream.reply->raw_head += field + ": " + text + "\n";
    if (field == ":status") {
      stream.reply->status = static_cast<unsigned>(std::stoul(text));
    } else {
      std::string& entry = stream.reply->headers[field];
      entry += entry.empty() ? text : "," + text;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* user) {
    H2Client::Stream& stream = self(user).streams_[id];
    if (!stream.reply) {
      stream.reply.emplace();
    }
    stream.reply->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
    H2Client::Stream& stream = self(user).streams_[id];
    stream.closed = true;
    // The code tells a normal end (zero, NGHTTP2_NO_ERROR) from a reset, which carries its error
    // code.
    stream.close_code = code;
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self(user).goaway_received_ = true;
    }
    return 0;
  }

  // Hands out the next piece of a request body, at most length bytes. With 16384 asked for each
  // time, 40000 bytes go out as 16384, 16384 and 7232, the last with the EOF flag. An empty body
  // gives 0 and EOF at once.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& body = *static_cast<H2Client::OutgoingBody*>(source->ptr);
    const std::size_t n = std::min(length, body.data.size() - body.sent);
    std::memcpy(buf, body.data.data() + body.sent, n);
    body.sent += n;
    if (body.sent == body.data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(std::uint16_t port) : raw_(port) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Callbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Callbacks::on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Callbacks::on_frame);
  // The session keeps this as its user pointer, so the client must stay at the same address while
  // the session exists.
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session has its own copy of the callbacks, so the set can be freed here.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
}

// Only queues the request; it goes out at the next flush, so several requests can be sent
// together.
std::int32_t H2Client::submit(const std::string& method, const std::string& path,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              std::optional<std::string> body) {
  // HTTP/2 requires the pseudo-header fields to come before the regular ones.
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}};
  fields.insert(fields.end(), headers.begin(), headers.end());
  std::vector<nghttp2_nv> nv;
  for (auto& [name, value] : fields) {
    // These entries point into fields, which ends with this call. That is enough because
    // NGHTTP2_NV_FLAG_NONE makes nghttp2 copy names and values.
    nv.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                  name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  if (body) {
    // Unlike the headers, the body is read later, during flushes. It is therefore owned by the
    // client, in its own allocation, so its address holds as outgoing_ grows.
    outgoing_.push_back(std::make_unique<OutgoingBody>(OutgoingBody{*body, 0}));
    provider.source.ptr = outgoing_.back().get();
    provider.read_callback = &H2Callbacks::read_body;
  }
  // Without a provider the request ends with its headers; an empty but present body still goes
  // through read_body.
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr, nullptr);
  if (id < 0) {
    throw std::runtime_error("submit failed");
  }
  streams_[id];
  return id;
}

void H2Client::reset(std::int32_t stream_id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  flush();
}

bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    // The returned bytes stay valid only until the next call, so they are sent in full before the
    // loop asks for more. Zero means that nothing is left to send now.
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      return true;
    }
    try {
      raw_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    } catch (const std::exception&) {
      return false;
    }
  }
}

bool H2Client::receive(std::chrono::milliseconds wait) {
  const bool open = raw_.read_for(wait);
  std::string& data = raw_.received();
  if (!data.empty()) {
    // The callbacks run inside this call. Answers it queues, such as a SETTINGS acknowledgement or
    // window updates, wait for the next flush, which is why the loops below flush before each
    // receive.
    const ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    data.clear();
    if (used < 0) {
      return false;
    }
  }
  return open;
}

bool H2Client::pump_for(std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (!flush() || !receive(10ms)) {
      return false;
    }
  }
  // Sends what the last receive queued.
  return flush();
}

bool H2Client::run_until_closed(std::int32_t stream_id, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!streams_[stream_id].closed && std::chrono::steady_clock::now() < end) {
    if (!flush() || !receive(10ms)) {
      break;
    }
  }
  // Asks the stream itself, since it may have closed in the same receive that found the connection
  // ended.
  return streams_[stream_id].closed;
}

}  // namespace webtest
