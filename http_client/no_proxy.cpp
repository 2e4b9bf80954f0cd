#include "http_client/no_proxy.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "http_client/util.hpp"

namespace http_client {

namespace {

std::string_view trim(std::string_view text) noexcept {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// An IP address in its usual textual form: dotted IPv4 (four decimal parts) or IPv6 (without zone).
bool parse_ip(std::string_view text, bool& v6, unsigned char (&bytes)[16]) {
  if (text.empty() || text.size() > 45) {
    return false;
  }
  const std::string s(text);
  std::memset(bytes, 0, sizeof bytes);
  if (s.find(':') != std::string::npos) {
    v6 = true;
    return ::inet_pton(AF_INET6, s.c_str(), bytes) == 1;
  }
  v6 = false;
  return ::inet_pton(AF_INET, s.c_str(), bytes) == 1;
}

bool prefix_matches(const unsigned char* a, const unsigned char* b, unsigned prefix) noexcept {
  const unsigned whole = prefix / 8;
  if (std::memcmp(a, b, whole) != 0) {
    return false;
  }
  const unsigned rest = prefix % 8;
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<NoProxy> NoProxy::from_env(const EnvReader& env) {
  auto value = env("NO_PROXY");
  if (!value) {
    value = env("no_proxy");
  }
  return from_string(value ? *value : std::string());
}

std::optional<NoProxy> NoProxy::from_string(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  NoProxy list;
  for (const auto raw : split(text, ',')) {
    const auto entry = trim(raw);
    IpEntry ip;
    const auto slash = entry.find('/');
    if (slash != std::string_view::npos) {
      const auto digits = entry.substr(slash + 1);
      bool numeric = !digits.empty() && digits.size() <= 3;
      unsigned prefix = 0;
      for (const char c : digits) {
        numeric = numeric && c >= '0' && c <= '9';
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (numeric && parse_ip(entry.substr(0, slash), ip.v6, ip.bytes) && prefix <= (ip.v6 ? 128u : 32u)) {
        ip.prefix = prefix;
        list.ips_.push_back(ip);
        continue;
      }
    } else if (parse_ip(entry, ip.v6, ip.bytes)) {
      ip.prefix = ip.v6 ? 128 : 32;
      list.ips_.push_back(ip);
      continue;
    }
    list.domains_.emplace_back(entry);
  }
  return list;
}

bool NoProxy::contains(std::string_view host) const {
  if (!host.empty() && host.front() == '[') {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
      host.remove_prefix(1);
    }
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
      host.remove_suffix(1);
    }
  }
  IpEntry addr;
  if (parse_ip(host, addr.v6, addr.bytes)) {
    for (const auto& entry : ips_) {
      if (entry.v6 == addr.v6 && prefix_matches(entry.bytes, addr.bytes, entry.prefix)) {
        return true;
      }
    }
    return false;
  }
  for (const auto& domain : domains_) {
    const std::string_view d = domain;
    if (d == host) {
      return true;
    }
    if (!d.empty() && d.front() == '.' && d.substr(1) == host) {
      return true;
    }
    const bool suffix = host.size() >= d.size() && host.substr(host.size() - d.size()) == d;
    if (suffix) {
      if (!d.empty() && d.front() == '.') {
        return true;
      }
      if (host.size() > d.size() && host[host.size() - d.size() - 1] == '.') {
        return true;
      }
    } else if (d == "*") {
      return true;
    }
  }
  return false;
}

}  // namespace http_client
