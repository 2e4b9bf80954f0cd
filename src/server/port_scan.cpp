#include "src/server/port_scan.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <iterator>
#include <limits>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/sys/os_error.hpp"

namespace portwick::server {

namespace {

constexpr std::string_view kTarget = "portwick::server";

// The kernel caps a listen backlog at its own maximum (net.core.somaxconn on Linux, kern.ipc.somaxconn on
// macOS), so asking for the largest int gets the system's maximum without reading it first.
constexpr int kMaxBacklog = std::numeric_limits<int>::max();

// Opens, binds and puts into the listening state one socket; on any failure the socket is closed before
// returning, so no port stays held.
boost::system::error_code try_listen(boost::asio::ip::tcp::acceptor& acceptor, std::string_view address,
                                     std::uint16_t port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec) {
    return ec;
  }
  const boost::asio::ip::tcp::endpoint endpoint(ip, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(kMaxBacklog, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

std::string bind_address_text(std::string_view address, std::uint16_t port) {
  return fmt::format("{}:{}", address, port);
}

boost::system::result<BoundListener, ScanFailure> scan_ports(const boost::asio::any_io_executor& executor,
                                                             std::string_view address, std::uint16_t first,
                                                             std::uint16_t last) {
  ScanFailure scan;
  for (unsigned port = first; port <= last; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    TLOG_DEBUG(kTarget, "Attempting to bind to " + bind_address_text(address, p));
    boost::asio::ip::tcp::acceptor acceptor(executor);
    const auto ec = try_listen(acceptor, address, p);
    if (!ec) {
      TLOG_INFO(kTarget, "Successfully bound to " + bind_address_text(address, p));
      return BoundListener{std::move(acceptor), p};
    }
    auto text = sys::os_error_text(ec);
    TLOG_WARN(kTarget, fmt::format("Port {} unavailable: {}", p, text));
    scan.failures.push_back(PortFailure{p, std::move(text)});
  }
  return scan;
}

std::string exhausted_message(std::uint16_t first, std::uint16_t last,
                              const std::vector<PortFailure>& failures) {
  std::string attempts;
  for (const auto& failure : failures) {
    if (!attempts.empty()) {
      attempts += ", ";
    }
    fmt::format_to(std::back_inserter(attempts), "{} ({})", failure.port, failure.error);
  }
  return fmt::format(
      "FATAL: All ports in range {}-{} are occupied. Attempted ports: [{}]. Service cannot start.", first,
      last, attempts);
}

}  // namespace portwick::server
