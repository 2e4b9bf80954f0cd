// An in-memory stand-in for an accepted socket whose Nth operation fails, for driving the server's
// HTTP/1.1 session through its error paths without sockets or sleeps.
//
// Reads give the scripted request bytes, at most `segment` bytes a call (what "arrived" at once); writes
// collect what the server sent. Reads and writes are counted from 1 in the order they start, and the plan
// picks the one that goes wrong as for FaultStream; cancel, shutdown and close are not operations. Every
// operation completes later, from the socket's executor, never inside the call. As on a socket, the end of
// stream met by a read is the peer's half-close: later reads meet it too, but writes still go through;
// met by a write, it is the peer gone (every later operation fails).
//
// At the end of the script the peer waits for the replies: a read stays pending (it holds no work of the
// event loop) until the server cancels it (operation_aborted, also through the handler's cancellation
// slot), shuts its sending side (the peer then closes too: the read meets the end of stream), or the test
// calls `peer_close()`.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fault_stream.hpp"

namespace test_support {

class FaultSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  FaultSocket(executor_type executor, std::string input, std::size_t segment, FaultPlan plan);
  FaultSocket(const FaultSocket&) = delete;
  FaultSocket& operator=(const FaultSocket&) = delete;

  executor_type get_executor() noexcept { return executor_; }

  // Reads into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start_read(into, slot, IoHandler(std::move(handler)));
        },
        token, first_buffer(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::string bytes(boost::asio::buffer_size(buffers), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(bytes), buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::string gathered) {
          start_write(std::move(gathered), IoHandler(std::move(handler)));
        },
        token, std::move(bytes));
  }

  // Ends a pending read with operation_aborted.
  void cancel(boost::system::error_code& ec);
  // Shuts the server's sending side: later writes fail; the peer, seeing the end, closes its side too.
  void shutdown(boost::asio::socket_base::shutdown_type what, boost::system::error_code& ec);
  // Later operations fail with bad_descriptor; a pending read ends with operation_aborted.
  void close(boost::system::error_code& ec);

  // The peer closes its side: a pending read, and every later read at the end of the script, meets the
  // end of stream. True when a read was pending.
  bool peer_close();

  struct Record {
    std::string written;         // every byte the server wrote
    std::size_t delivered = 0;   // script bytes handed to reads
    std::size_t operations = 0;  // operations started
    bool shut_down = false;
    bool drained = false;  // a read after the shutdown met the end of the stream (or failed)
    bool closed = false;
    // How much the server had written when the peer closed, if it did.
    std::optional<std::size_t> written_at_peer_close;
    // The first use no server should make, if any: an operation after a write failed (a linger included:
    // nobody reads the reply it would wait for), a read after two reads failed (a failure the server did
    // not notice at once is noticed at the next read), a write after the shutdown, anything after the
    // close, a second read while one is pending, more than `max_operations` operations (these never
    // complete).
    std::string misuse;
  };
  const Record& record() const noexcept { return record_; }

  static constexpr std::size_t max_operations = 100000;

 private:
  template <class MutableBuffers>
  static boost::asio::mutable_buffer first_buffer(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        return b;
      }
    }
    return {};
  }

  void start_read(boost::asio::mutable_buffer into, boost::asio::cancellation_slot slot, IoHandler handler);
  void start_write(std::string bytes, IoHandler handler);
  void complete(IoHandler handler, boost::system::error_code ec, std::size_t n, bool read = false);
  // Past `max_operations`: keeps `handler` without completing it.
  bool runaway(IoHandler& handler);
  // Ends the pending read with `ec`; `from_slot` when called by its own cancellation slot.
  void end_pending(boost::system::error_code ec, bool from_slot = false);
  void note_misuse(const char* what);

  struct Pending {
    boost::asio::mutable_buffer into;
    boost::asio::cancellation_slot slot;
    IoHandler handler;
  };

  executor_type executor_;
  std::string input_;
  std::size_t segment_;
  FaultCounter faults_;
  std::size_t failed_reads_ = 0;  // reads that failed (a fault, or the end of the stream)
  bool failed_write_ = false;
  bool peer_closed_ = false;
  enum class Origin { read, write };
  std::optional<Origin> first_fault_;  // the operation that met the plan's sticky fault
  std::optional<Pending> pending_;
  std::vector<IoHandler> stalled_;
  Record record_;
};

}  // namespace test_support
