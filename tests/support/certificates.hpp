// Throw-away TLS identities for in-process peers.
#pragma once

#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace test_support {

// A certificate and its private key, in PEM.
struct Identity {
  std::string certificate;
  std::string key;
};

// A fresh P-256 key and a self-signed certificate for `host`, valid from an hour ago for a day: the subject's
// common name is `host`, and so is its one subject alternative name (an IP entry when `host` is an IPv4 or
// IPv6 address, a DNS entry otherwise), so that a client checking host names accepts it. Every call makes a
// new key, so two identities never trust each other.
Identity self_signed(std::string_view host = "127.0.0.1");

// A TLS server context presenting `identity` (include <boost/asio/ssl/context.hpp> to call it).
boost::asio::ssl::context server_context(const Identity& identity);

}  // namespace test_support
