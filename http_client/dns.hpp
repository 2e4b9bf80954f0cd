// Host name resolution for the connector.
//
// GaiResolver asks the system resolver (getaddrinfo) on the process's pool for blocking work; the wait is
// cancellable (the lookup itself runs to its end and its answer is dropped). DnsResolverWithOverrides
// answers the names of its map from the map and passes every other name on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "http_client/error.hpp"

namespace http_client {

// Resolved addresses, in the resolver's order. Ports are not part of the answer: the connector applies the
// request's port.
using Addresses = std::vector<boost::asio::ip::address>;

class Resolve {
 public:
  virtual ~Resolve() = default;
  // The addresses of a domain name (never an IP literal: the connector does not resolve those), or the
  // resolver's error.
  virtual boost::asio::awaitable<boost::system::result<Addresses, SourcePtr>> resolve(
      std::string name) const = 0;
};
using DynResolver = std::shared_ptr<const Resolve>;

class GaiResolver final : public Resolve {
 public:
  // Errors: "failed to lookup address information: " and the resolver's text (or the OS error).
  boost::asio::awaitable<boost::system::result<Addresses, SourcePtr>> resolve(
      std::string name) const override;
};

class DnsResolverWithOverrides final : public Resolve {
 public:
  // Names are matched exactly (as the URL writes them: lower case).
  DnsResolverWithOverrides(DynResolver inner, std::map<std::string, Addresses, std::less<>> overrides)
      : inner_(std::move(inner)), overrides_(std::move(overrides)) {}
  boost::asio::awaitable<boost::system::result<Addresses, SourcePtr>> resolve(
      std::string name) const override;

 private:
  DynResolver inner_;
  std::map<std::string, Addresses, std::less<>> overrides_;
};

}  // namespace http_client
