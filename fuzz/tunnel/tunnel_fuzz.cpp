// Fuzz target for the CONNECT handshake of the client: the real handshake (tunnel) runs over an in-memory
// stream that plays the proxy. The data (through FuzzedDataProvider) gives the port, an optional user agent
// and credentials, the sizes of the proxy's reads, and the rest is the proxy's reply.
//
// Checked besides the sanitizers:
// - the request written is exactly tunnel_request() of the handshake's arguments;
// - no read is asked into an empty buffer;
// - an open tunnel is the same stream, after a reply of at most 8192 bytes that starts with "HTTP/1.1 200"
//   or "HTTP/1.0 200" and ends with CR LF CR LF;
// - a failure is one of the handshake's own texts;
// - how the reply is cut into reads does not change the outcome, as long as the first read brings at least
//   12 bytes (the length of the status text that is looked at) and the reply holds CR LF CR LF only at its
//   end: the same reply delivered in one read gives the same outcome.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/connect.hpp"
#include "http_client/stream.hpp"

namespace {

namespace asio = boost::asio;

[[noreturn]] void fail(const char* what, std::string_view text = {}) {
  std::fprintf(stderr, "tunnel_fuzz: %s\n  %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// What the proxy says and how; what it was told. Outlives the stream, which the handshake may drop.
struct Script {
  std::string reply;
  std::vector<std::size_t> read_sizes;  // sizes of the first reads; later reads give all they can
  std::size_t reads = 0;
  std::size_t delivered = 0;
  std::size_t first_read = 0;
  std::string written;
};

class ProxyStream final : public http_client::Stream {
 public:
  ProxyStream(asio::io_context& context, Script& script)
      : executor_(context.get_executor()), script_(script) {}

  executor_type get_executor() noexcept override { return executor_; }

  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (buffer.size() == 0) {
      fail("a read into an empty buffer");
    }
    const std::size_t left = script_.reply.size() - script_.delivered;
    if (left == 0) {
      complete(std::move(handler), asio::error::eof, 0);
      return;
    }
    std::size_t n = std::min(left, buffer.size());
    if (script_.reads < script_.read_sizes.size()) {
      n = std::min(n, script_.read_sizes[script_.reads]);
    }
    std::copy_n(script_.reply.data() + script_.delivered, n, static_cast<char*>(buffer.data()));
    if (script_.reads == 0) {
      script_.first_read = n;
    }
    ++script_.reads;
    script_.delivered += n;
    complete(std::move(handler), {}, n);
  }

  void write_some(http_client::ConstBuffers buffers, IoHandler handler) override {
    // Short writes, so that the request goes out in several pieces.
    constexpr std::size_t most = 16;
    std::size_t n = 0;
    for (const asio::const_buffer& b : buffers) {
      const std::size_t take = std::min(b.size(), most - n);
      script_.written.append(static_cast<const char*>(b.data()), take);
      n += take;
      if (n == most) {
        break;
      }
    }
    complete(std::move(handler), {}, n);
  }

  std::size_t readable_now() noexcept override { return 0; }
  bool idle_and_open() noexcept override { return true; }

 private:
  void complete(IoHandler handler, boost::system::error_code ec, std::size_t n) {
    asio::post(executor_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  executor_type executor_;
  Script& script_;
};

struct Outcome {
  bool open = false;
  std::string error;  // the failure's display text
};

struct Request {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> user_agent;
  std::optional<std::string> credentials;
};

Outcome run(const Request& request, Script& script) {
  static asio::io_context context(1);
  auto stream = std::make_unique<ProxyStream>(context, script);
  const http_client::Stream* const given = stream.get();
  std::optional<Outcome> outcome;
  asio::co_spawn(
      context,
      http_client::tunnel(std::move(stream), request.host, request.port, request.user_agent,
                          request.credentials),
      [&](std::exception_ptr failure,
          boost::system::result<std::unique_ptr<http_client::Stream>, http_client::SourcePtr> result) {
        if (failure) {
          fail("the handshake threw");
        }
        if (result) {
          if (result->get() != given) {
            fail("the tunnel is not the stream it was opened on");
          }
          outcome = Outcome{true, {}};
        } else {
          outcome = Outcome{false, result.error()->display()};
        }
      });
  context.restart();
  context.run();
  if (!outcome) {
    fail("the handshake did not end");
  }
  return *outcome;
}

void check(const Request& request, const Script& script, const Outcome& outcome) {
  if (script.written !=
      http_client::tunnel_request(request.host, request.port, request.user_agent, request.credentials)) {
    fail("the request written is not the tunnel request", script.written);
  }
  const std::string_view seen = std::string_view(script.reply).substr(0, script.delivered);
  if (outcome.open) {
    const bool sound = (seen.starts_with("HTTP/1.1 200") || seen.starts_with("HTTP/1.0 200")) &&
                       seen.ends_with("\r\n\r\n") && seen.size() <= http_client::kTunnelBufferSize;
    if (!sound) {
      fail("a tunnel opened on a reply that does not allow it", seen);
    }
    return;
  }
  const bool known = outcome.error == "unexpected eof while tunneling" ||
                     outcome.error == "proxy headers too long for tunnel" ||
                     outcome.error == "proxy authentication required" ||
                     outcome.error == "unsuccessful tunnel";
  if (!known) {
    fail("an unknown failure", outcome.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Request request;
  request.host = "proxied.example";
  request.port = provider.ConsumeIntegral<std::uint16_t>();
  if (provider.ConsumeBool()) {
    request.user_agent = provider.ConsumeRandomLengthString(32);
  }
  if (provider.ConsumeBool()) {
    request.credentials = provider.ConsumeRandomLengthString(32);
  }
  Script split;
  const std::size_t cuts = provider.ConsumeIntegralInRange<std::size_t>(0, 8);
  for (std::size_t i = 0; i < cuts; ++i) {
    split.read_sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 9000));
  }
  split.reply = provider.ConsumeRemainingBytesAsString();

  const Outcome outcome = run(request, split);
  check(request, split, outcome);

  const std::string_view reply = split.reply;
  const std::size_t blank = reply.find("\r\n\r\n");
  const bool blank_only_at_end = blank == std::string_view::npos || blank + 4 == reply.size();
  if (split.first_read >= std::min<std::size_t>(12, reply.size()) && blank_only_at_end) {
    Script whole;
    whole.reply = split.reply;
    const Outcome reference = run(request, whole);
    check(request, whole, reference);
    if (reference.open != outcome.open || reference.error != outcome.error) {
      fail("the outcome depends on how the reply is cut into reads", reply);
    }
  }
  return 0;
}
