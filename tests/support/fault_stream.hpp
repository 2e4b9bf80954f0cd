// An in-memory outbound stream whose Nth operation fails, for driving the client's error paths without
// sockets or sleeps.
//
// Reads give the scripted input, at most `segment` bytes a call (what "arrived" at once); writes collect
// what the client sent. Operations are counted from 1 in the order they start: reads, writes and waits for
// readable bytes alike. Every operation completes later, from the stream's executor, never inside the call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

#include "http_client/stream.hpp"

namespace test_support {

// How the chosen operation goes wrong.
enum class Fault : unsigned char {
  Error,        // it fails with `FaultPlan::error`, and so does every later operation
  ShortCount,   // it moves one byte only (a partial read or write, not an error)
  EndOfStream,  // a read meets the end of the stream, a write a closed peer (eof); so do later operations
};

// Every fault, for tables that try each one.
inline constexpr Fault kAllFaults[] = {Fault::Error, Fault::ShortCount, Fault::EndOfStream};
// The fault's name in a test's message: "error", "short count", "end of stream".
const char* fault_name(Fault fault);
// `size` bytes of a letter pattern whose period is no power of two, so that bytes out of place show.
std::string pattern(std::size_t size);
// `body` in the chunked coding, in chunks of `size` bytes (the last one shorter), with the last chunk.
std::string chunked(const std::string& body, std::size_t size);

struct FaultPlan {
  std::size_t fail_at = 0;  // the operation that goes wrong (from 1); 0: none
  Fault fault = Fault::Error;
  boost::system::error_code error = boost::asio::error::connection_reset;
};

// Follows a plan over the operations of a stream: which one goes wrong, and how. A fault other than a
// short count is sticky: every later operation meets it too.
class FaultCounter {
 public:
  explicit FaultCounter(FaultPlan plan) : plan_(plan) {}

  // The fault of operation `number` (counted from 1 by the stream, in the order operations start), if any.
  std::optional<Fault> fault_of(std::size_t number);
  // Whether a sticky fault happened.
  bool failed() const noexcept { return failed_; }
  const boost::system::error_code& error() const noexcept { return plan_.error; }

 private:
  FaultPlan plan_;
  bool failed_ = false;
  Fault sticky_ = Fault::Error;
};

class FaultStream final : public http_client::Stream {
 public:
  FaultStream(boost::asio::any_io_executor executor, std::string input, std::size_t segment, FaultPlan plan);

  executor_type get_executor() noexcept override { return executor_; }
  void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) override;
  void write_some(http_client::ConstBuffers buffers, IoHandler handler) override;
  // The bytes of the next segment.
  std::size_t readable_now() noexcept override;
  // Readable when the rest of the input holds `bytes` bytes; else the time is up at once.
  void wait_readable(std::size_t bytes, TimePoint until, WaitHandler handler) override;
  bool idle_and_open() noexcept override { return !faults_.failed(); }

  // Shared with the test, which keeps looking after the stream is handed over (and perhaps dropped).
  struct Record {
    std::string written;         // every byte the client wrote
    std::size_t delivered = 0;   // input bytes handed to reads
    std::size_t operations = 0;  // operations started
  };
  const std::shared_ptr<Record>& record() const noexcept { return record_; }

 private:
  // The fault of the operation now starting, if any.
  bool next_fails(Fault& fault);

  boost::asio::any_io_executor executor_;
  std::string input_;
  std::size_t segment_;
  FaultCounter faults_;
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

}  // namespace test_support
