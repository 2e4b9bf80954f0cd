// The listener's port scan: binds the first free port of a range on one address, trying each port once in
// ascending order, and logs every attempt under the target "portwick::server".
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portwick::server {

// One failed attempt: the port and the operating system's error text ("Address already in use (os error
// 98)").
struct PortFailure {
  std::uint16_t port = 0;
  std::string error;
};

// A listening socket bound by the scan, and its port.
struct BoundListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

// Every port of the range failed; the failures in attempt order.
struct ScanFailure {
  std::vector<PortFailure> failures;
};

// "127.0.0.1:63368": the text of an address and a port.
std::string bind_address_text(std::string_view address, std::uint16_t port);

// Tries the ports first..last (inclusive) one at a time: each attempt opens a TCP socket with address reuse,
// binds it to `address` (numeric, no name lookup) and listens with the system's maximum backlog. A socket
// that fails any step is closed before the next attempt. Logs DEBUG "Attempting to bind to <address:port>"
// per attempt, WARN "Port <port> unavailable: <error>" per failure and INFO "Successfully bound to
// <address:port>" on success. Returns the listener, owned by the caller and registered with `executor`, or
// every failure.
boost::system::result<BoundListener, ScanFailure> scan_ports(const boost::asio::any_io_executor& executor,
                                                             std::string_view address, std::uint16_t first,
                                                             std::uint16_t last);

// The fatal text for an exhausted range: "FATAL: All ports in range <first>-<last> are occupied. Attempted
// ports: [<port> (<error>), ...]. Service cannot start."
std::string exhausted_message(std::uint16_t first, std::uint16_t last,
                              const std::vector<PortFailure>& failures);

}  // namespace portwick::server
