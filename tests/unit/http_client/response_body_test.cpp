// The error paths of the response-body reader, the request writer and the tunnel handshake, driven by an
// in-memory stream that fails its Nth operation: for every N up to one past the last operation of a clean
// run, and for each kind of fault.
#include "http_client/response_body.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client/connect.hpp"
#include "http_client/request_writer.hpp"
#include "tests/support/fault_stream.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;
using test_support::chunked;
using test_support::Fault;
using test_support::FaultPlan;
using test_support::FaultStream;
using test_support::pattern;

// Runs `task` to its end on a fresh event loop and gives its result.
template <class T>
T run(net::io_context& io, net::awaitable<T> task) {
  std::optional<T> out;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr failure, T value) {
    ASSERT_FALSE(failure);
    out.emplace(std::move(value));
  });
  io.run();
  EXPECT_TRUE(out.has_value());
  return out ? std::move(*out) : T();
}

// ---- the response-body reader ----------------------------------------------------------------------------

struct BodyOutcome {
  std::string bytes;  // every piece, in order
  std::string error;  // the display text of the error that ended it, if any
  std::size_t delivered = 0;
  std::size_t operations = 0;
  std::size_t pooled = 0;  // idle connections after the body ended
};

struct BodyCase {
  const char* name;
  std::string head;
  std::string wire;  // the body as sent
  std::string body;  // the body as read
  bool eof_is_end;   // the body ends with the stream (no length, no chunks)
};

net::awaitable<BodyOutcome> drain(std::unique_ptr<EngineBody> body) {
  BodyOutcome out;
  while (true) {
    BodyItem item = co_await body->next();
    if (!item) {
      break;
    }
    if (!*item) {
      out.error = item->error()->display();
      break;
    }
    EXPECT_FALSE((*item)->empty());
    out.bytes += (*item)->view();
  }
  co_return out;
}

BodyOutcome read_body(const BodyCase& c, FaultPlan plan) {
  net::io_context io;
  auto parser = std::make_unique<ResponseParser>();
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  boost::system::error_code ec;
  parser->put(net::buffer(c.head), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser->is_header_done());
  BodyFraming framing = BodyFraming::Parsed;
  if (!parser->chunked() && parser->content_length()) {
    framing = BodyFraming::Sized;
  }
  const bool keep_alive = parser->keep_alive() && !parser->need_eof();
  // No idle lifetime: a timer would keep the event loop running.
  auto pool = std::make_shared<ConnectionPool>(PoolSettings{std::nullopt});
  // Segments of 1000 bytes: a piece gathers several of them.
  auto stream = std::make_unique<FaultStream>(io.get_executor(), c.wire, 1000, plan);
  const auto record = stream->record();
  LiveConn live;
  live.stream = AnyStream(std::move(stream));
  live.key = PoolKey{"http", "files.vestrel.com", 80};
  live.pool = pool;
  BodyOutcome out =
      run(io, drain(read_response_body(std::move(live), std::move(parser), framing, keep_alive)));
  out.delivered = record->delivered;
  out.operations = record->operations;
  out.pooled = pool->idle_count();
  return out;
}

TEST(FaultResponseBody, EveryOperationFails) {
  const std::string body = pattern(5500);
  const BodyCase cases[] = {
      {"sized", "HTTP/1.1 200 OK\r\nContent-Length: 5500\r\n\r\n", body, body, false},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(body, 1500), body, false},
      {"to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body, body, true},
  };
  for (const auto& c : cases) {
    const BodyOutcome clean = read_body(c, FaultPlan{});
    ASSERT_EQ(clean.bytes, c.body) << c.name;
    ASSERT_EQ(clean.error, "") << c.name;
    ASSERT_GT(clean.operations, 2u) << c.name;
    const std::size_t clean_pooled = c.eof_is_end ? 0u : 1u;
    EXPECT_EQ(clean.pooled, clean_pooled) << c.name;

    for (const Fault fault : test_support::kAllFaults) {
      for (std::size_t n = 1; n <= clean.operations + 1; ++n) {
        const BodyOutcome got = read_body(c, FaultPlan{n, fault});
        const std::string where = std::string(c.name) + ", " + test_support::fault_name(fault) +
                                  " at operation " + std::to_string(n);
        const bool hit = n <= got.operations;
        // Whatever happens, the bytes read come out in order and none is lost or made up.
        ASSERT_LE(got.bytes.size(), c.body.size()) << where;
        EXPECT_EQ(got.bytes, c.body.substr(0, got.bytes.size())) << where;
        if (!hit || fault == Fault::ShortCount || (fault == Fault::EndOfStream && c.eof_is_end)) {
          // A short read is no failure; the end of a body read to the close is its end.
          if (fault != Fault::EndOfStream || !hit) {
            EXPECT_EQ(got.bytes, c.body) << where;
          }
          EXPECT_EQ(got.error, "") << where;
          EXPECT_EQ(got.pooled, clean_pooled) << where;
          continue;
        }
        const std::string expected = fault == Fault::EndOfStream ? "end of file before message length reached"
                                                                 : "error reading a body from connection";
        EXPECT_EQ(got.error, expected) << where;
        EXPECT_EQ(got.pooled, 0u) << where;  // a failed connection is closed, never pooled
        // Nothing more is read from it (after a wait that met the end, the read that meets it).
        EXPECT_LE(got.operations, fault == Fault::Error ? n : n + 1) << where;
        if (!c.eof_is_end && c.wire == c.body) {
          // A body of known length hands out every byte it received before the failure.
          EXPECT_EQ(got.bytes.size(), got.delivered) << where;
        }
      }
    }
  }
}

// ---- the request writer ----------------------------------------------------------------------------------

// Chunks as the upload hands them out: slices of large blocks (runs), and small chunks of their own.
class ChunkStream final : public BodyStream {
 public:
  explicit ChunkStream(bool sized) : sized_(sized) {
    for (std::size_t block = 0; block < 2; ++block) {
      auto bytes = std::make_shared<std::string>(pattern(40000 + block));
      for (std::size_t at = 0; at < bytes->size(); at += 8192) {
        chunks_.emplace_back(bytes, bytes->data() + at, std::min<std::size_t>(8192, bytes->size() - at));
      }
      chunks_.emplace_back(std::string(100 + block, 'x'));  // a short chunk of its own
    }
  }

  net::awaitable<BodyItem> next() override {
    if (at_ == chunks_.size()) {
      co_return std::nullopt;
    }
    co_return BodyItem(chunks_[at_++]);
  }
  std::optional<std::uint64_t> exact_size() const override {
    if (!sized_) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    for (const auto& c : chunks_) {
      n += c.size();
    }
    return n;
  }

 private:
  bool sized_;
  std::vector<Bytes> chunks_;
  std::size_t at_ = 0;
};

struct WriteOutcome {
  std::string error;
  bool connection_failed = false;
  std::string written;
  std::size_t operations = 0;
};

WriteOutcome write(bool streamed, bool sized, FaultPlan plan) {
  net::io_context io;
  auto stream = std::make_unique<FaultStream>(io.get_executor(), "", 1000, plan);
  const auto record = stream->record();
  AnyStream any(std::move(stream));
  EngineRequest request{"POST", url::Url::parse("http://files.vestrel.com/up").value(), {}, {}};
  request.body = streamed ? Body::from_stream(std::make_unique<ChunkStream>(sized)) : Body(pattern(3000));
  const auto task = [&]() -> net::awaitable<RequestWritten> {
    co_return co_await write_request(any, request, false);
  };
  const RequestWritten written = run(io, task());
  return WriteOutcome{written.error ? written.error->display() : "", written.connection_failed,
                      record->written, record->operations};
}

TEST(FaultRequestWriter, EveryOperationFails) {
  struct Case {
    const char* name;
    bool streamed;
    bool sized;
  };
  const Case cases[] = {
      {"whole bytes", false, true}, {"streamed, sized", true, true}, {"chunked", true, false}};
  for (const auto& c : cases) {
    const WriteOutcome clean = write(c.streamed, c.sized, FaultPlan{});
    ASSERT_EQ(clean.error, "") << c.name;
    ASSERT_GE(clean.operations, c.streamed ? 3u : 1u) << c.name;
    const std::size_t head_end = clean.written.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.name;

    for (const Fault fault : test_support::kAllFaults) {
      for (std::size_t n = 1; n <= clean.operations + 1; ++n) {
        const WriteOutcome got = write(c.streamed, c.sized, FaultPlan{n, fault});
        const std::string where = std::string(c.name) + ", " + test_support::fault_name(fault) +
                                  " at operation " + std::to_string(n);
        // What went out is always the start of the clean request: nothing skipped, repeated or reordered.
        ASSERT_LE(got.written.size(), clean.written.size()) << where;
        EXPECT_EQ(got.written, clean.written.substr(0, got.written.size())) << where;
        if (n > clean.operations || fault == Fault::ShortCount) {
          // A partial write is written on from where it stopped.
          EXPECT_EQ(got.error, "") << where;
          EXPECT_EQ(got.written, clean.written) << where;
          continue;
        }
        // The head goes out by the first write (with the whole body, for whole bytes).
        const bool in_head = n == 1;
        EXPECT_EQ(got.error, in_head ? "error writing request" : "error writing a body to connection")
            << where;
        EXPECT_TRUE(got.connection_failed) << where;
        // The writer stops at the failure: it neither writes on nor pulls the rest of the body.
        EXPECT_EQ(got.operations, n) << where;
      }
    }
  }
}

// ---- the tunnel handshake --------------------------------------------------------------------------------

struct TunnelOutcome {
  bool open = false;
  bool same_stream = false;
  std::string error;
  std::string written;
  std::size_t operations = 0;
};

TunnelOutcome open_tunnel(FaultPlan plan) {
  net::io_context io;
  // The proxy's reply arrives in segments of 16 bytes (a first read of 12 or more, as a proxy sends it).
  auto stream = std::make_unique<FaultStream>(io.get_executor(),
                                              "HTTP/1.1 200 Connection established\r\n\r\n", 16, plan);
  const auto record = stream->record();
  const Stream* given = stream.get();
  auto result = run(io, tunnel(std::move(stream), "files.vestrel.com", 443, std::nullopt, std::nullopt));
  TunnelOutcome out;
  out.open = result.has_value();
  out.same_stream = result && result->get() == given;
  out.error = result ? "" : result.error()->display();
  out.written = record->written;
  out.operations = record->operations;
  return out;
}

TEST(FaultTunnel, EveryOperationFails) {
  const std::string request = tunnel_request("files.vestrel.com", 443, std::nullopt, std::nullopt);
  const TunnelOutcome clean = open_tunnel(FaultPlan{});
  ASSERT_TRUE(clean.open);
  ASSERT_TRUE(clean.same_stream);
  ASSERT_EQ(clean.written, request);
  ASSERT_EQ(clean.operations, 4u);  // the request, then a reply of 40 bytes in reads of 16, 16 and 8

  const std::string reset = system_error(net::error::connection_reset)->display();
  const std::string eof = system_error(net::error::eof)->display();
  struct Case {
    Fault fault;
    std::size_t at;
    const char* expected;  // the error text, or "" when the tunnel opens
  };
  const Case cases[] = {
      {Fault::Error, 1, reset.c_str()},
      {Fault::Error, 2, reset.c_str()},
      {Fault::Error, 4, reset.c_str()},
      {Fault::EndOfStream, 1, eof.c_str()},  // a write to a closed proxy fails as the stream says
      {Fault::EndOfStream, 2, "unexpected eof while tunneling"},
      {Fault::EndOfStream, 3, "unexpected eof while tunneling"},
      {Fault::EndOfStream, 4, "unexpected eof while tunneling"},
      {Fault::ShortCount, 1, ""},                     // the request is written on after a partial write
      {Fault::ShortCount, 2, "unsuccessful tunnel"},  // a first read too short to hold a status line
      {Fault::ShortCount, 3, ""},
      {Fault::ShortCount, 4, ""},
      {Fault::Error, 5, ""},
  };
  for (const auto& c : cases) {
    const TunnelOutcome got = open_tunnel(FaultPlan{c.at, c.fault});
    const std::string where =
        std::string(test_support::fault_name(c.fault)) + " at operation " + std::to_string(c.at);
    EXPECT_EQ(got.error, c.expected) << where;
    EXPECT_EQ(got.open, std::string(c.expected).empty()) << where;
    if (got.open) {
      EXPECT_TRUE(got.same_stream) << where;
      EXPECT_EQ(got.written, request) << where;
    }
  }
}

}  // namespace
}  // namespace http_client
