/*
 * Serves scripted input and collects output, failing the operation a plan names. Reads, writes and
 * waits each take the next number from the shared record and ask the fault counter about it before
 * they touch any data; the outcome is then posted to the executor. A sticky fault stays in the
 * counter, which is how it also reaches the checks that are not operations. The file also holds
 * the helpers that make test bodies.
 */
#include "tests/support/fault_stream.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstring>

namespace test_support {

namespace net = boost::asio;

// A segment of 0 becomes 1; otherwise a read with input left would succeed with no bytes and the
// reader would make no progress.
FaultStream::FaultStream(net::any_io_executor executor, std::string input, std::size_t segment,
                         FaultPlan plan)
    : executor_(std::move(executor)),
      input_(std::move(input)),
      segment_(std::max<std::size_t>(segment, 1)),
      faults_(plan) {}

const char* fault_name(Fault fault) {
  switch (fault) {
    case Fault::Error:
      return "error";
    case Fault::ShortCount:
      return "short count";
    case Fault::EndOfStream:
      return "end of stream";
  }
  return "?";
}

// The step of 7 alone repeats after 26 bytes; `i / 251` shifts the letters by one more every 251
// bytes. Byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the plain step would give 'p'.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return s;
}

// `size` must not be 0, or a body that is not empty never ends the loop. "abcde" in chunks of 2
// gives sizes 2, 2 and 1, then the last chunk; an empty body gives the last chunk alone.
std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += size) {
    const std::string part = body.substr(at, size);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", part.size());
    out += line + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Once a sticky fault has happened the number no longer matters. Numbers start at 1, so a
// `fail_at` of 0 matches none.
std::optional<Fault> FaultCounter::fault_of(std::size_t number) {
  if (failed_) {
    return sticky_;
  }
  if (number != plan_.fail_at) {
    return std::nullopt;
  }
  if (plan_.fault != Fault::ShortCount) {
    failed_ = true;
    sticky_ = plan_.fault;
  }
  return plan_.fault;
}

// Counts the operation even when nothing fails, so it must be called exactly once for each;
// `fault` is set only when the result is true.
bool FaultStream::next_fails(Fault& fault) {
  const std::optional<Fault> planned = faults_.fault_of(++record_->operations);
  if (!planned) {
    return false;
  }
  fault = *planned;
  return true;
}

void FaultStream::read_some(net::mutable_buffer buffer, IoHandler handler) {
  Fault fault;
  const bool faulty = next_fails(fault);
  if (faulty && fault == Fault::Error) {
    net::post(executor_, net::append(std::move(handler), faults_.error(), std::size_t{0}));
    return;
  }
  const std::size_t left = input_.size() - record_->delivered;
  // The used-up script and a planned end of stream look the same to the reader, but only the
  // planned one makes the counter fail.
  if (left == 0 || (faulty && fault == Fault::EndOfStream)) {
    net::post(executor_,
              net::append(std::move(handler), net::error::make_error_code(net::error::eof), std::size_t{0}));
    return;
  }
  std::size_t n = std::min({left, segment_, buffer.size()});
  if (faulty && fault == Fault::ShortCount) {
    n = 1;
  }
  std::memcpy(buffer.data(), input_.data() + record_->delivered, n);
  record_->delivered += n;
  net::post(executor_, net::append(std::move(handler), boost::system::error_code(), n));
}

void FaultStream::write_some(http_client::ConstBuffers buffers, IoHandler handler) {
  Fault fault;
  if (next_fails(fault)) {
    if (fault == Fault::Error) {
      net::post(executor_, net::append(std::move(handler), faults_.error(), std::size_t{0}));
      return;
    }
    if (fault == Fault::EndOfStream) {
      net::post(executor_, net::append(std::move(handler), net::error::make_error_code(net::error::eof),
                                       std::size_t{0}));
      return;
    }
    // A short write takes the first byte of the first buffer that has one. When all are empty it
    // falls through to the normal path, which writes 0 bytes.
    for (const auto& b : buffers) {
      if (b.size() > 0) {
        record_->written.push_back(*static_cast<const char*>(b.data()));
        net::post(executor_, net::append(std::move(handler), boost::system::error_code(), std::size_t{1}));
        return;
      }
    }
  }
  std::size_t n = 0;
  for (const auto& b : buffers) {
    record_->written.append(static_cast<const char*>(b.data()), b.size());
    n += b.size();
  }
  net::post(executor_, net::append(std::move(handler), boost::system::error_code(), n));
}

// Not an operation: it takes no number and cannot set off the planned fault.
std::size_t FaultStream::readable_now() noexcept {
  if (faults_.failed()) {
    return 0;
  }
  return std::min(input_.size() - record_->delivered, segment_);
}

void FaultStream::wait_readable(std::size_t bytes, TimePoint, WaitHandler handler) {
  Fault fault;
  // A short count planned for a wait is used up here without effect, as a wait moves no bytes.
  if (next_fails(fault) && fault == Fault::Error) {
    net::post(executor_, net::append(std::move(handler), faults_.error(), false));
    return;
  }
  if (faults_.failed()) {
    // The end of the stream makes it readable: the next read meets it.
    net::post(executor_, net::append(std::move(handler), boost::system::error_code(), true));
    return;
  }
  // The whole rest of the input counts, not just the next segment, and a false result is posted
  // without waiting for the deadline.
  const bool readable = input_.size() - record_->delivered >= bytes;
  net::post(executor_, net::append(std::move(handler), boost::system::error_code(), readable));
}

}  // namespace test_support
