/*
 * Decides which proxy, if any, a request goes through. ProxyScheme::parse turns a URL into a proxy
 * host, port and credentials, and insert_proxy stores such results in a map keyed by the scheme of
 * the target. The map is filled from environment variables or, when these give nothing, from the
 * system settings, and sys_proxies computes it once per process. A Proxy holds one rule (that map,
 * a fixed proxy or a function), which intercept applies only to hosts the NoProxy list does not
 * exclude. The other queries look at the rule alone, without that list.
 */
#include "http_client/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "http_client/util.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/utf8.hpp"

namespace http_client {

namespace {

bool is_blank(std::string_view text) noexcept {
  for (const char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      return false;
    }
  }
  return true;
}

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

bool has_no_host(const url::Url& u) noexcept {
  return u.host_kind() == url::HostKind::None || u.host_kind() == url::HostKind::Empty;
}

// Characters of an authority (RFC 3986 userinfo/host/port without "@", which the URL keeps apart).
bool is_authority_char(char c) noexcept {
  if (text::is_ascii_alpha(c) || text::is_ascii_digit(c)) {
    return true;
  }
  // strchr also finds the terminating zero of its string, so a zero character has to be ruled out
  // separately.
  return std::strchr("-._~%!$&'()*+,;=:[]", c) != nullptr && c != '\0';
}

// Whether a proxy URL's host forms a valid authority (its port is a number the URL parser has checked).
bool is_valid_authority(std::string_view host) {
  if (host.empty()) {
    return false;
  }
  for (const char c : host) {
    if (!is_authority_char(c)) {
      return false;
    }
  }
  return true;
}

// An IP address in its usual textual form: dotted IPv4 (four decimal parts) or IPv6 (without zone).
bool parse_ip(std::string_view text, bool& v6, unsigned char (&bytes)[16]) {
  // 45 characters is the longest textual IPv6 address, one that ends in a dotted IPv4 part.
  if (text.empty() || text.size() > 45) {
    return false;
  }
  const std::string s(text);
  // An IPv4 address fills only the first 4 of the 16 bytes; the rest stay zero.
  std::memset(bytes, 0, sizeof bytes);
  if (s.find(':') != std::string::npos) {
    v6 = true;
    return ::inet_pton(AF_INET6, s.c_str(), bytes) == 1;
  }
  v6 = false;
  return ::inet_pton(AF_INET, s.c_str(), bytes) == 1;
}

// Compares the first `prefix` bits: whole bytes first, then the remaining high bits under a mask.
// For a prefix of 20, two bytes are compared and the third under the mask 0xf0.
bool prefix_matches(const unsigned char* a, const unsigned char* b, unsigned prefix) noexcept {
  const unsigned whole = prefix / 8;
  if (std::memcmp(a, b, whole) != 0) {
    return false;
  }
  const unsigned rest = prefix % 8;
  // Needed for more than speed: with a full prefix such as 128, `whole` is 16 and the read below
  // would pass the end of the array.
  if (rest == 0) {
    return true;
  }
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// A value that is not valid UTF-8 counts as unset.
std::optional<std::string> env_utf8(const EnvReader& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) {
    return std::nullopt;
  }
  return value;
}

// Inserts the variable's value when it is set, valid and accepted.
bool insert_from_env(SystemProxyMap& map, const EnvReader& env, std::string_view scheme,
                     std::string_view name) {
  const auto value = env_utf8(env, name);
  return value && insert_proxy(map, scheme, *value);
}

// Gives at least one part, and keeps empty ones: "a,,b" gives three parts and an empty text one
// empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

}  // namespace

boost::system::result<ProxyScheme, Error> ProxyScheme::parse(const url::Url& u) {
  ProxyScheme proxy;
  if (u.scheme() == "http") {
    proxy.kind = Kind::Http;
  } else if (u.scheme() == "https") {
    proxy.kind = Kind::Https;
  } else {
    return builder(text_error("unknown proxy scheme"));
  }
  if (!is_valid_authority(u.host())) {
    // The message shows the URL without its credentials, so they do not end up in logs.
    return builder(text_error("invalid proxy URI: " + u.without_credentials().href()));
  }
  proxy.host = std::string(u.host());
  proxy.port = u.port();
  // Credentials are taken only when there is a password; a user name alone leaves basic_auth
  // unset. Both are percent-decoded first, so "p%40ss" in the URL is sent as "p@ss".
  if (!u.password().empty()) {
    const std::string user = text::utf8_lossy(url::percent_decode(u.username()));
    const std::string pass = text::utf8_lossy(url::percent_decode(u.password()));
    proxy.basic_auth = basic_auth_value(user, pass);
  }
  return proxy;
}

std::string ProxyScheme::authority() const {
  if (!port) {
    return host;
  }
  return host + ":" + std::to_string(*port);
}

std::string ProxyScheme::uri() const {
  return (kind == Kind::Https ? "https://" : "http://") + authority() + "/";
}

// The port to connect to, whereas authority() leaves out a port the proxy does not carry.
std::uint16_t ProxyScheme::effective_port() const noexcept {
  if (port) {
    return *port;
  }
  return kind == Kind::Https ? 443 : 80;
}

bool insert_proxy(SystemProxyMap& map, std::string_view scheme, std::string_view address) {
  if (is_blank(address)) {
    return false;
  }
  auto parsed = url::Url::parse(address);
  const bool retry =
      parsed ? has_no_host(*parsed) : parsed.error() == url::ParseError::MissingSchemeNonRelativeUrl;
  if (retry) {
    parsed = url::Url::parse("http://" + std::string(address));
  }
  if (!parsed) {
    return false;
  }
  auto proxy = ProxyScheme::parse(*parsed);
  if (!proxy) {
    return false;
  }
  // Replaces an earlier entry for the scheme. proxies_from_env relies on this to let a specific
  // variable override the general one; a rejected address returns before this point and leaves the
  // earlier entry in place.
  map.insert_or_assign(std::string(scheme), std::move(*proxy));
  return true;
}

std::optional<std::string> extract_type_prefix(std::string_view address) {
  const auto at = address.find("://");
  if (at == std::string_view::npos || at == 0) {
    return std::nullopt;
  }
  const auto prefix = address.substr(0, at);
  if (prefix.find(':') != std::string_view::npos || prefix.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(prefix);
}

EnvReader process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  };
}

// The general variables go first and the ones for a single scheme overwrite them. In each pair the
// lower-case name is tried only when the upper-case one is unset or its value is rejected.
SystemProxyMap proxies_from_env(const EnvReader& env) {
  SystemProxyMap map;
  if (insert_from_env(map, env, "http", "ALL_PROXY")) {
    insert_from_env(map, env, "https", "ALL_PROXY");
  } else if (insert_from_env(map, env, "http", "all_proxy")) {
    insert_from_env(map, env, "https", "all_proxy");
  }
  // REQUEST_METHOD marks a CGI process, where a "Proxy" request header arrives as HTTP_PROXY. Its
  // mere presence, even with an empty value, skips both spellings; ALL_PROXY still applies to
  // http.
  if (!env("REQUEST_METHOD")) {
    if (!insert_from_env(map, env, "http", "HTTP_PROXY")) {
      insert_from_env(map, env, "http", "http_proxy");
    }
  }
  if (!insert_from_env(map, env, "https", "HTTPS_PROXY")) {
    insert_from_env(map, env, "https", "https_proxy");
  }
  return map;
}

std::optional<std::string> parse_setting_from_dynamic_store(const sys::ProxyDictionary& settings,
                                                            std::string_view enable_key,
                                                            std::string_view host_key,
                                                            std::string_view port_key,
                                                            std::string_view scheme) {
  // A missing enable value compares unequal to 1 and so counts as disabled.
  if (settings.int32_value(enable_key) != 1) {
    return std::nullopt;
  }
  auto host = settings.string_value(host_key);
  if (!host) {
    return std::nullopt;
  }
  std::string text = std::string(scheme) + "=" + *host;
  if (const auto port = settings.int32_value(port_key)) {
    text += ':';
    text += std::to_string(*port);
  }
  return text;
}

std::optional<std::string> system_settings_text(const sys::ProxyDictionary& settings) {
  namespace keys = sys::proxy_keys;
  auto http = parse_setting_from_dynamic_store(settings, keys::kHttpEnable, keys::kHttpProxy, keys::kHttpPort,
                                               "http");
  auto https = parse_setting_from_dynamic_store(settings, keys::kHttpsEnable, keys::kHttpsProxy,
                                                keys::kHttpsPort, "https");
  if (http && https) {
    return *http + ";" + *https;
  }
  if (http) {
    return http;
  }
  return https;
}

// Reads either "scheme=address" pieces joined by ";" or one address. A single address with a
// scheme serves only targets of that same scheme; one without serves both http and https.
SystemProxyMap proxies_from_settings_text(std::string_view text) {
  SystemProxyMap map;
  if (text.find('=') != std::string_view::npos) {
    for (const auto piece : split(text, ';')) {
      const auto parts = split(piece, '=');
      // One malformed piece discards the whole text, including the pieces already accepted:
      // "http=a;b" gives an empty map.
      if (parts.size() != 2) {
        map.clear();
        return map;
      }
      std::string address(parts[1]);
      if (!extract_type_prefix(address)) {
        address = "http://" + address;
      }
      insert_proxy(map, parts[0], address);
    }
    return map;
  }
  if (const auto scheme = extract_type_prefix(text)) {
    insert_proxy(map, *scheme, text);
  } else {
    const std::string address = "http://" + std::string(text);
    insert_proxy(map, "http", address);
    insert_proxy(map, "https", address);
  }
  return map;
}

SystemProxyMap compute_system_proxies(const EnvReader& env, const sys::ProxyDictionary* settings) {
  std::optional<std::string> system_text;
  if (settings != nullptr) {
    system_text = system_settings_text(*settings);
  }
  SystemProxyMap from_env = proxies_from_env(env);
  // The two sources are not merged: if only HTTP_PROXY is set, a system proxy for https is
  // ignored.
  if (!from_env.empty()) {
    return from_env;
  }
  if (system_text) {
    return proxies_from_settings_text(*system_text);
  }
  return {};
}

// Later changes to the environment or the system settings are not seen, since every call returns
// the first snapshot.
std::shared_ptr<const SystemProxyMap> sys_proxies() {
  // A function-local static: initialised once, callers on other threads wait for it.
  static const std::shared_ptr<const SystemProxyMap> snapshot = [] {
    const auto settings = sys::copy_system_proxy_dictionary();
    return std::make_shared<const SystemProxyMap>(compute_system_proxies(process_env(), settings.get()));
  }();
  return snapshot;
}

std::optional<NoProxy> NoProxy::from_env(const EnvReader& env) {
  auto value = env("NO_PROXY");
  // Only an unset NO_PROXY leads to no_proxy. One that is set but empty hides it and gives no
  // list.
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
      // The limit of three digits bounds the prefix at 999. For other text the sum below is
      // meaningless, but it is used only when `numeric` holds.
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
  // IPv6 hosts in URLs stand in brackets, which inet_pton does not accept.
  if (!host.empty() && host.front() == '[') {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) {
      host.remove_prefix(1);
    }
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) {
      host.remove_suffix(1);
    }
  }
  IpEntry addr;
  // An address is checked against the address entries alone, so a domain entry, even "*", does not
  // cover it. An IPv4 entry does not match an IPv6 host either.
  if (parse_ip(host, addr.v6, addr.bytes)) {
    for (const auto& entry : ips_) {
      if (entry.v6 == addr.v6 && prefix_matches(entry.bytes, addr.bytes, entry.prefix)) {
        return true;
      }
    }
    return false;
  }
  // Both "example.com" and ".example.com" cover the domain itself and its subdomains. The
  // comparison is case-sensitive.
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

Proxy Proxy::system() {
  return system(sys_proxies(), NoProxy::from_env());
}

// The map must not be null: the queries dereference it without a check.
Proxy Proxy::system(std::shared_ptr<const SystemProxyMap> map, std::optional<NoProxy> no_proxy) {
  Proxy p;
  p.kind_ = Intercept::System;
  p.map_ = std::move(map);
  p.no_proxy_ = std::move(no_proxy);
  return p;
}

Proxy Proxy::all(ProxyScheme proxy) {
  Proxy p;
  p.kind_ = Intercept::All;
  p.proxy_ = std::move(proxy);
  return p;
}

Proxy Proxy::http(ProxyScheme proxy) {
  Proxy p;
  p.kind_ = Intercept::Http;
  p.proxy_ = std::move(proxy);
  return p;
}

Proxy Proxy::https(ProxyScheme proxy) {
  Proxy p;
  p.kind_ = Intercept::Https;
  p.proxy_ = std::move(proxy);
  return p;
}

Proxy Proxy::custom(CustomFn fn) {
  Proxy p;
  p.kind_ = Intercept::Custom;
  p.custom_ = std::move(fn);
  return p;
}

// Replaces the list as a whole, including one that system() read from the environment; passing
// none removes the exclusions.
Proxy Proxy::with_no_proxy(std::optional<NoProxy> no_proxy) && {
  no_proxy_ = std::move(no_proxy);
  return std::move(*this);
}

bool Proxy::excludes(const ProxyTarget& target) const {
  return no_proxy_ && no_proxy_->contains(target.host);
}

std::optional<ProxyScheme> Proxy::intercept(const ProxyTarget& target) const {
  if (excludes(target)) {
    return std::nullopt;
  }
  switch (kind_) {
    case Intercept::System: {
      const auto it = map_->find(target.scheme);
      if (it == map_->end()) {
        return std::nullopt;
      }
      return it->second;
    }
    case Intercept::All:
      return proxy_;
    case Intercept::Http:
      if (target.scheme == "http") {
        return proxy_;
      }
      return std::nullopt;
    case Intercept::Https:
      if (target.scheme == "https") {
        return proxy_;
      }
      return std::nullopt;
    case Intercept::Custom:
      return custom_(target);
  }
  return std::nullopt;
}

// Says whether the rule covers the target, leaving exclusions to intercept, so it can be true
// where intercept gives none. A custom function is really called here.
bool Proxy::is_match(const ProxyTarget& target) const {
  switch (kind_) {
    case Intercept::System:
      return map_->find(target.scheme) != map_->end();
    case Intercept::All:
      return true;
    case Intercept::Http:
      return target.scheme == "http";
    case Intercept::Https:
      return target.scheme == "https";
    case Intercept::Custom:
      return custom_(target).has_value();
  }
  return false;
}

// Answers without a target, so a custom function, whose result is unknown until it is called,
// counts as true. False means http_basic_auth has nothing to give.
bool Proxy::maybe_has_http_auth() const {
  switch (kind_) {
    case Intercept::System: {
      const auto it = map_->find("http");
      return it != map_->end() && it->second.basic_auth.has_value();
    }
    case Intercept::All:
    case Intercept::Http:
      return proxy_->basic_auth.has_value();
    case Intercept::Https:
      return false;
    case Intercept::Custom:
      return true;
  }
  return false;
}

// Looks up the credentials for plain http targets, hence the fixed "http" key and none for an
// https-only rule. The target matters only to a custom function, which is called again here.
std::optional<std::string> Proxy::http_basic_auth(const ProxyTarget& target) const {
  switch (kind_) {
    case Intercept::System: {
      const auto it = map_->find("http");
      if (it == map_->end()) {
        return std::nullopt;
      }
      return it->second.basic_auth;
    }
    case Intercept::All:
    case Intercept::Http:
      return proxy_->basic_auth;
    case Intercept::Https:
      return std::nullopt;
    case Intercept::Custom: {
      auto proxy = custom_(target);
      if (!proxy) {
        return std::nullopt;
      }
      return proxy->basic_auth;
    }
  }
  return std::nullopt;
}

}  // namespace http_client
