// Writes one request on a connection: the head (Beast's serializer), then the body. Whole bytes go out with
// the head in one gathered write; a streamed body goes out after the head in large writes, in chunked
// framing when the head says so.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "http_client/body.hpp"
#include "http_client/engine.hpp"
#include "http_client/error.hpp"
#include "http_client/stream.hpp"

namespace http_client {

// Chunks that continue one another in one buffer, held as one run of bytes and written from where they
// are. A chunk continues the run when it has the same (non-null) owner and starts at the byte right after
// the run's end: slices of one block handed out in order, as the upload hands out the blocks it reads.
// Anything else, equal bytes at another place included, starts a new run.
class ContiguousRun {
 public:
  bool empty() const noexcept { return bytes_.empty(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  const char* data() const noexcept { return bytes_.data(); }
  bool continued_by(const Bytes& chunk) const noexcept;
  // Starts the run anew with `chunk`.
  void start(Bytes chunk) noexcept { bytes_ = std::move(chunk); }
  // Adds a chunk for which continued_by() holds.
  void extend(const Bytes& chunk) noexcept;
  // The run's bytes; the run is then empty.
  Bytes take() noexcept { return std::exchange(bytes_, Bytes()); }

 private:
  Bytes bytes_;
};

// Writes a request body after its head in writes of up to kWriteBytes. A run of chunks is written from its
// own buffer; a short run (under kShortRun) that the next chunk does not continue is copied into one buffer
// with the short runs before it, so that small chunks do not each cost a write (or a TLS record).
class BodyWriter {
 public:
  static constexpr std::size_t kWriteBytes = 256 * 1024;
  static constexpr std::size_t kShortRun = 16 * 1024;

  // What gather() did with a chunk.
  enum class Gathered : unsigned char {
    Taken,       // the chunk is pending, behind the bytes before it
    FlushFirst,  // nothing changed: flush() the pending bytes, then gather the chunk again (always Taken)
  };

  // Writes to `stream`, which must outlive the writer.
  BodyWriter(AnyStream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  // Takes a non-empty chunk into what is pending.
  Gathered gather(const Bytes& chunk);
  // Writes what is pending (the copied bytes, then the run) as one write, framed as one chunk in chunked
  // framing; nothing when nothing is pending. Gives the stream's error.
  boost::asio::awaitable<boost::system::error_code> flush();
  // Ends the body: the last chunk in chunked framing, nothing otherwise. Gives the stream's error.
  boost::asio::awaitable<boost::system::error_code> finish();

 private:
  AnyStream& stream_;
  bool chunked_;
  ContiguousRun run_;
  std::unique_ptr<char[]> buffer_;  // the copied short runs
  std::size_t filled_ = 0;
};

// A decimal content-length value, or none.
std::optional<std::uint64_t> parse_length(std::string_view text);

// How writing a request ended.
struct RequestWritten {
  SourcePtr error;                 // null when the whole request went out
  bool connection_failed = false;  // the error is the connection's: the peer may still have answered
};

// Writes the request (its body stream is taken). Towards an http proxy (`is_proxy`) an "http" URL is sent in
// absolute form. A "host" field comes first unless the headers have one; a length or chunked framing is
// added when the headers have neither. Errors: "error writing request" or "error writing a body to
// connection" (source: the stream's error; connection_failed set), the body stream's own error as a Body
// error, "request body is longer than its declared length", "request body ended before its declared
// length".
boost::asio::awaitable<RequestWritten> write_request(AnyStream& stream, EngineRequest& request,
                                                     bool is_proxy);

}  // namespace http_client
