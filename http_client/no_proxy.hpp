// The exclusion list: hosts that must not go through a proxy, read from "NO_PROXY"/"no_proxy".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/environment.hpp"

namespace http_client {

// Hosts that must not go through a proxy.
class NoProxy {
 public:
  // From "NO_PROXY", else "no_proxy" (set and empty counts as set), else the empty text.
  static std::optional<NoProxy> from_env(const EnvReader& env = process_env());
  // From a comma-separated list; none for the empty text. Entries are trimmed; an IP network
  // ("10.0.0.0/8"), an IP address, or else a domain entry as written (an empty entry included).
  static std::optional<NoProxy> from_string(std::string_view text);

  // Whether the host (as a URL writes it; IPv6 in brackets) is excluded.
  bool contains(std::string_view host) const;

 private:
  struct IpEntry {
    bool v6 = false;
    unsigned char bytes[16] = {};
    unsigned prefix = 0;  // a single address has the full prefix
  };
  std::vector<IpEntry> ips_;
  std::vector<std::string> domains_;
};

}  // namespace http_client
