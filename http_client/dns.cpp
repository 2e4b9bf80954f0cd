/*
 * Turns host names into address lists behind one coroutine interface. The blocking system call
 * sits in lookup, which GaiResolver hands to run_blocking so that the awaiting coroutine does not
 * make it itself. DnsResolverWithOverrides searches its map first and asks its inner resolver only
 * on a miss. Failures travel as values in the same result type as the addresses.
 */
#include "http_client/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "lib/sys/blocking.hpp"
#include "lib/sys/os_error.hpp"

namespace http_client {

namespace net = boost::asio;
using LookupResult = boost::system::result<Addresses, SourcePtr>;

namespace {

LookupResult lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno.
    const std::string cause = rc == EAI_SYSTEM ? sys::os_error_text(errno) : std::string(::gai_strerror(rc));
    return text_error("failed to lookup address information: " + cause);
  }
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      net::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      out.emplace_back(net::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id is kept because a link-local address cannot be reached without its interface.
      out.emplace_back(net::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) {
    return text_error("failed to lookup address information: no address for the name");
  }
  return out;
}

}  // namespace

net::awaitable<LookupResult> GaiResolver::resolve(std::string name) const {
  // A cancelled wait answers at once; the lookup itself runs to its end and its answer is dropped.
  auto job = [name = std::move(name)]() noexcept { return lookup(name); };
  co_return co_await sys::run_blocking(std::move(job), LookupResult(text_error("name resolution cancelled")));
}

net::awaitable<LookupResult> DnsResolverWithOverrides::resolve(std::string name) const {
  const auto it = overrides_.find(name);
  if (it != overrides_.end()) {
    co_return it->second;
  }
  co_return co_await inner_->resolve(std::move(name));
}

}  // namespace http_client
