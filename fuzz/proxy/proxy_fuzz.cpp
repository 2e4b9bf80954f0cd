// Fuzz target for the proxy units together: the proxy address reader of the system discovery (insert_proxy,
// extract_type_prefix, the settings text), the exclusion list (NoProxy::from_string, contains) and the
// system rule's choice
// (Proxy::intercept) on fuzzed target hosts. The data is split by FuzzedDataProvider into a proxy address,
// an exclusion list and up to four host texts.
//
// Checked besides the sanitizers:
// - an accepted proxy address has a host; its credentials, when present, are "Basic " and the Base64 of
//   "user:password"; the proxy's URI (which leaves the credentials out) is accepted again as the same
//   proxy without credentials;
// - a scheme prefix found in an address starts the address, is followed by "://" and holds no ":" or "/";
// - the exclusion list exists exactly for a non-empty text, and each of its entries excludes the host it
//   names: an IP address (IPv6 also written in brackets), the address of an IP network, a domain and its
//   subdomains (lists holding a NUL byte, which no environment value holds, are only read);
// - the system rule gives no proxy for an excluded host, and otherwise the map's entry for the target's
//   scheme, if any; it handles exactly the schemes the map holds.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/escaped.hpp"
#include "http_client/no_proxy.hpp"
#include "http_client/proxy.hpp"
#include "http_client/system_proxy.hpp"
#include "lib/url/url.hpp"

namespace {

using http_client::NoProxy;
using http_client::Proxy;
using http_client::ProxyScheme;
using http_client::ProxyTarget;
using http_client::SystemProxyMap;

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "proxy_fuzz: %s\n  text: ", what);
  fuzz::print_escaped(stderr, text);
  std::fputc('\n', stderr);
  std::abort();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The bytes of standard padded Base64, or none when the text is not that.
std::optional<std::string> base64_decode(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::size_t value = 0;
      if (c == '=' && i + 4 == text.size() && j >= 2) {
        ++padding;
      } else if (padding > 0 || (value = alphabet.find(c)) == std::string_view::npos) {
        return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>((group >> 16) & 0xFF);
    if (padding < 2) {
      out += static_cast<char>((group >> 8) & 0xFF);
    }
    if (padding < 1) {
      out += static_cast<char>(group & 0xFF);
    }
  }
  return out;
}

void check_address(std::string_view address) {
  SystemProxyMap map;
  if (!http_client::insert_proxy(map, "http", address)) {
    if (!map.empty()) {
      fail("a refused address was stored", address);
    }
  } else {
    const ProxyScheme& proxy = map.at("http");
    if (proxy.host.empty()) {
      fail("an accepted proxy without a host", address);
    }
    if (proxy.basic_auth) {
      const std::string_view value = *proxy.basic_auth;
      const auto decoded = value.starts_with("Basic ") ? base64_decode(value.substr(6)) : std::nullopt;
      if (!decoded || decoded->find(':') == std::string::npos) {
        fail("credentials that are not Basic user:password", address);
      }
    }
    const std::string uri = proxy.uri();
    SystemProxyMap again;
    if (!http_client::insert_proxy(again, "http", uri)) {
      fail("the proxy's URI is refused", uri);
    }
    ProxyScheme expected = proxy;
    expected.basic_auth.reset();
    if (!(again.at("http") == expected)) {
      fail("the proxy's URI reads as another proxy", uri);
    }
  }

  if (const auto prefix = http_client::extract_type_prefix(address)) {
    const bool sound = !prefix->empty() && address.starts_with(*prefix + "://") &&
                       prefix->find_first_of(":/") == std::string::npos;
    if (!sound) {
      fail("a scheme prefix that does not start the address", address);
    }
  }

  for (const auto& [scheme, proxy] : http_client::proxies_from_settings_text(address)) {
    if (proxy.host.empty()) {
      fail("the settings text gave an entry without a host", address);
    }
  }
}

// The host text as a URL writes it, when "http://" + text parses.
std::optional<url::Url> url_of_host(std::string_view host) {
  auto parsed = url::Url::parse("http://" + std::string(host) + "/");
  if (!parsed) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

bool is_ip(std::string_view text, bool& v6) {
  std::array<unsigned char, 16> bytes{};
  const std::string s(text);
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) {
    v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) {
    v6 = true;
    return true;
  }
  return false;
}

void check_no_proxy(std::string_view list, const std::optional<NoProxy>& no_proxy) {
  if (no_proxy.has_value() == list.empty()) {
    fail("an exclusion list exists for an empty text, or none for a text", list);
  }
  // Neither an environment value nor a URL host holds a NUL byte; the IP address reader stops at one.
  if (!no_proxy || list.find('\0') != std::string_view::npos) {
    return;
  }
  std::string_view rest = list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    bool v6 = false;
    const std::size_t slash = entry.find('/');
    if (is_ip(entry, v6)) {
      if (!no_proxy->contains(entry) || (v6 && !no_proxy->contains("[" + std::string(entry) + "]"))) {
        fail("an address entry does not exclude its address", list);
      }
    } else if (slash != std::string_view::npos && is_ip(entry.substr(0, slash), v6)) {
      const std::string_view digits = entry.substr(slash + 1);
      const bool network = !digits.empty() && digits.size() <= 3 &&
                           digits.find_first_not_of("0123456789") == std::string_view::npos &&
                           std::stoul(std::string(digits)) <= (v6 ? 128u : 32u);
      if (network && !no_proxy->contains(entry.substr(0, slash))) {
        fail("a network entry does not exclude its own address", list);
      }
    } else if (!entry.empty() && entry.front() != '[') {
      // A domain entry; hosts in brackets are compared without them, so such entries are left out.
      if (!no_proxy->contains(entry)) {
        fail("a domain entry does not exclude its domain", list);
      }
      const std::string sub = "sub" + std::string(entry.front() == '.' ? "" : ".") + std::string(entry);
      if (!is_ip(sub, v6) && !no_proxy->contains(sub)) {
        fail("a domain entry does not exclude its subdomains", list);
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
}

void check_rule(const std::shared_ptr<const SystemProxyMap>& map, const std::optional<NoProxy>& no_proxy,
                std::string_view host_text) {
  const auto u = url_of_host(host_text);
  if (!u) {
    return;
  }
  const Proxy rule = Proxy::system(map, no_proxy);
  for (const std::string_view scheme : {"http", "https"}) {
    ProxyTarget target = ProxyTarget::of(*u);
    target.scheme = scheme;
    const auto entry = map->find(scheme);
    const bool excluded = no_proxy && no_proxy->contains(target.host);
    if (rule.excludes(target) != excluded) {
      fail("the rule and its exclusion list disagree", host_text);
    }
    if (rule.is_match(target) != (entry != map->end())) {
      fail("the rule handles a scheme the map does not hold, or the reverse", host_text);
    }
    const auto chosen = rule.intercept(target);
    if (excluded || entry == map->end() ? chosen.has_value() : !(chosen && *chosen == entry->second)) {
      fail("the rule chose another proxy", host_text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string address = provider.ConsumeRandomLengthString(256);
  const std::string list = provider.ConsumeRandomLengthString(256);
  std::vector<std::string> hosts;
  while (provider.remaining_bytes() > 0 && hosts.size() < 4) {
    hosts.push_back(provider.ConsumeRandomLengthString(64));
  }

  check_address(address);

  auto map = std::make_shared<SystemProxyMap>();
  http_client::insert_proxy(*map, "http", address);
  if (!hosts.empty()) {
    http_client::insert_proxy(*map, "https", hosts.front());
  }
  const std::optional<NoProxy> no_proxy = NoProxy::from_string(list);
  check_no_proxy(list, no_proxy);
  for (const std::string& host : hosts) {
    check_rule(map, no_proxy, host);
  }
  // Every entry of the list as a target host as well.
  std::string_view rest = list;
  for (std::size_t n = 0; n < 8; ++n) {
    const std::size_t comma = rest.find(',');
    check_rule(map, no_proxy, trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(comma + 1);
  }
  return 0;
}
