/*
 * Plays a scripted peer and judges how its user behaves after a failure. A read or write is
 * counted first, then checked against the socket's state, then given the fault planned for its
 * number, and only then moves bytes; its result goes through one function that posts the handler
 * and remembers failures for later misuse checks. At most one read waits, when the script is used
 * up, and cancel, shutdown, close and the peer's close all end it the same way. The state has no
 * lock, so calls must not overlap.
 */
#include "tests/support/fault_socket.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <utility>

namespace test_support {

namespace net = boost::asio;
using boost::system::error_code;

FaultSocket::FaultSocket(executor_type executor, std::string input, std::size_t segment, FaultPlan plan)
    : executor_(std::move(executor)),
      input_(std::move(input)),
      segment_(std::max<std::size_t>(segment, 1)),
      faults_(plan) {}

// Only the first misuse is kept, with the number of operations started so far, since later ones
// often follow from it.
void FaultSocket::note_misuse(const char* what) {
  if (record_.misuse.empty()) {
    record_.misuse = std::string(what) + " (operation " + std::to_string(record_.operations) + ")";
  }
}

// An aborted operation is not a failure: it changes neither the failure counts nor `drained`.
// Shutdown sets `shut_down` before ending the pending read, so that read already counts as
// drained.
void FaultSocket::complete(IoHandler handler, error_code ec, std::size_t n, bool read) {
  if (ec && ec != net::error::operation_aborted) {
    if (read) {
      ++failed_reads_;
      record_.drained = record_.drained || record_.shut_down;
    } else {
      failed_write_ = true;
    }
  }
  net::post(executor_, net::append(std::move(handler), ec, n));
}

// Operation 100001 is the first one held back. Keeping its handler unfinished stops a caller that
// loops on errors, which would otherwise keep the event loop busy for ever.
bool FaultSocket::runaway(IoHandler& handler) {
  if (record_.operations <= max_operations) {
    return false;
  }
  note_misuse("too many operations");
  stalled_.push_back(std::move(handler));
  return true;
}

void FaultSocket::start_read(net::mutable_buffer into, net::cancellation_slot slot, IoHandler handler) {
  ++record_.operations;
  if (runaway(handler)) {
    return;
  }
  if (record_.closed) {
    note_misuse("read after close");
    complete(std::move(handler), net::error::bad_descriptor, 0, true);
    return;
  }
  if (pending_) {
    note_misuse("read while a read is pending");
  }
  if (failed_write_) {
    note_misuse("read after a failed write");
  }
  if (failed_reads_ >= 2) {
    note_misuse("read after two failed reads");
  }
  const std::optional<Fault> fault = faults_.fault_of(record_.operations);
  // Remembers which side met the sticky fault first, because an end of stream means different
  // things to reads and writes. A short count is not sticky and leaves no mark.
  if (fault && *fault != Fault::ShortCount && !first_fault_) {
    first_fault_ = Origin::read;
  }
  if (fault == Fault::Error) {
    complete(std::move(handler), faults_.error(), 0, true);
    return;
  }
  if (fault == Fault::EndOfStream) {
    complete(std::move(handler), net::error::eof, 0, true);
    return;
  }
  const std::size_t left = input_.size() - record_.delivered;
  if (left == 0) {
    if (peer_closed_ || record_.shut_down) {
      complete(std::move(handler), net::error::eof, 0, true);
      return;
    }
    pending_.emplace(Pending{into, slot, std::move(handler)});
    // The slot's handler captures `this`, so the socket must outlive a read that is waiting with a
    // connected slot.
    if (slot.is_connected()) {
      slot.assign([this](net::cancellation_type) { end_pending(net::error::operation_aborted, true); });
    }
    return;
  }
  // With 10 bytes left, a segment of 4 and a buffer of 16, the read gets 4; a short count cuts
  // that to 1, or to 0 for an empty buffer.
  std::size_t n = std::min({left, segment_, into.size()});
  if (fault == Fault::ShortCount) {
    n = std::min<std::size_t>(n, 1);
  }
  std::memcpy(into.data(), input_.data() + record_.delivered, n);
  record_.delivered += n;
  complete(std::move(handler), error_code(), n, true);
}

void FaultSocket::start_write(std::string bytes, IoHandler handler) {
  ++record_.operations;
  if (runaway(handler)) {
    return;
  }
  if (record_.closed) {
    note_misuse("write after close");
    complete(std::move(handler), net::error::bad_descriptor, 0);
    return;
  }
  if (record_.shut_down) {
    note_misuse("write after shutdown");
    complete(std::move(handler), net::error::broken_pipe, 0);
    return;
  }
  if (failed_write_) {
    note_misuse("write after a failed write");
  }
  std::optional<Fault> fault = faults_.fault_of(record_.operations);
  if (fault && *fault != Fault::ShortCount && !first_fault_) {
    first_fault_ = Origin::write;
  }
  if (fault == Fault::EndOfStream && first_fault_ == Origin::read) {
    fault.reset();  // the peer only stopped sending: it still reads
  }
  if (fault == Fault::Error) {
    complete(std::move(handler), faults_.error(), 0);
    return;
  }
  if (fault == Fault::EndOfStream) {
    complete(std::move(handler), net::error::eof, 0);
    return;
  }
  // A short count takes one byte and still succeeds, so the caller has to write the rest itself.
  const std::size_t n = fault == Fault::ShortCount ? std::min<std::size_t>(bytes.size(), 1) : bytes.size();
  record_.written.append(bytes, 0, n);
  complete(std::move(handler), error_code(), n);
}

void FaultSocket::end_pending(error_code ec, bool from_slot) {
  if (!pending_) {
    return;
  }
  // The read is moved out and `pending_` emptied first, so that a second call finds nothing and
  // the handler runs once. The slot is cleared only when the call comes from elsewhere: clearing
  // it from its own handler would destroy the handler while it runs.
  Pending pending = std::move(*pending_);
  pending_.reset();
  if (!from_slot && pending.slot.is_connected()) {
    pending.slot.clear();
  }
  complete(std::move(pending.handler), ec, 0, true);
}

void FaultSocket::cancel(error_code& ec) {
  ec = {};
  end_pending(net::error::operation_aborted);
}

void FaultSocket::shutdown(net::socket_base::shutdown_type what, error_code& ec) {
  ec = {};
  // Shutting only the receiving side changes nothing here: a pending read goes on waiting.
  if (what == net::socket_base::shutdown_receive) {
    return;
  }
  record_.shut_down = true;
  end_pending(net::error::eof);
}

void FaultSocket::close(error_code& ec) {
  ec = {};
  record_.closed = true;
  end_pending(net::error::operation_aborted);
}

bool FaultSocket::peer_close() {
  peer_closed_ = true;
  // A second call keeps the count taken at the first.
  if (!record_.written_at_peer_close) {
    record_.written_at_peer_close = record_.written.size();
  }
  // Asked before the next call empties `pending_`.
  const bool waiting = pending_.has_value();
  end_pending(net::error::eof);
  return waiting;
}

}  // namespace test_support
