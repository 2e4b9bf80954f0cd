// Proxy selection: which proxy, if any, carries a request.
//
// The client carries one rule of the system kind: a process-wide snapshot of the proxy settings, read once
// from the environment ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY" and their lower-case twins) or, when the
// environment names none, from the operating system's settings, plus an exclusion list read from
// "NO_PROXY"/"no_proxy" each time a client is built. Only HTTP proxies exist, reached over plain TCP or
// over TLS.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/error.hpp"
#include "lib/sys/proxy_store.hpp"
#include "lib/url/url.hpp"

namespace http_client {

// What a request goes to: scheme ("http"/"https"), host as the URL writes it (IPv6 in brackets), port.
struct ProxyTarget {
  std::string_view scheme;
  std::string_view host;
  std::optional<std::uint16_t> port;

  static ProxyTarget of(const url::Url& u) { return {u.scheme(), u.host(), u.port()}; }
};

// One proxy endpoint.
struct ProxyScheme {
  enum class Kind : unsigned char { Http, Https };  // reached over plain TCP, or over TLS

  Kind kind = Kind::Http;
  std::string host;                       // as the proxy URL writes it (IPv6 in brackets)
  std::optional<std::uint16_t> port;      // explicit port, none for the scheme's default
  std::optional<std::string> basic_auth;  // ready "Basic ..." header value; sensitive

  // From a parsed proxy URL: the scheme must be "http" or "https" (else a Builder error "unknown proxy
  // scheme"); host and port must form a valid authority (else a Builder error). Credentials are taken
  // only when the URL has a password: both parts percent-decoded (ill-formed UTF-8 becomes U+FFFD).
  static boost::system::result<ProxyScheme, Error> parse(const url::Url& url);

  // "host" or "host:port" as written.
  std::string authority() const;
  // The proxy's URI: "http://" or "https://", the authority, "/".
  std::string uri() const;
  // The port to connect to: the explicit one, else 80 for an http proxy and 443 for an https proxy.
  std::uint16_t effective_port() const noexcept;

  friend bool operator==(const ProxyScheme&, const ProxyScheme&) = default;
};

// Target scheme text ("http"/"https") to proxy.
using SystemProxyMap = std::map<std::string, ProxyScheme, std::less<>>;

// Parses one proxy address and, when acceptable, stores it under `scheme` (replacing any entry); answers
// whether it did. Refused: an empty or blank address, a text that parses neither as given nor with
// "http://" in front, a scheme other than http/https, an invalid authority.
bool insert_proxy(SystemProxyMap& map, std::string_view scheme, std::string_view address);

// The scheme written before the first "://" when that text is not empty and holds neither ":" nor "/".
std::optional<std::string> extract_type_prefix(std::string_view address);

// Reads a variable of the environment: its value, or none when it is not set. (Values are raw bytes.)
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
EnvReader process_env();

// The proxies named by the environment (ALL_PROXY/all_proxy, then HTTP_PROXY/http_proxy unless
// REQUEST_METHOD is set, then HTTPS_PROXY/https_proxy; later entries replace earlier ones). Variables that
// are unset, not valid UTF-8 or refused by insert_proxy count as absent.
SystemProxyMap proxies_from_env(const EnvReader& env);

// One setting text from the system dictionary: "scheme=host[:port]" when the enable key holds the number 1
// and the host key a string; the port only when the port key holds a 32-bit number. None otherwise.
std::optional<std::string> parse_setting_from_dynamic_store(const sys::ProxyDictionary& settings,
                                                            std::string_view enable_key,
                                                            std::string_view host_key,
                                                            std::string_view port_key,
                                                            std::string_view scheme);

// The system settings text: the http setting and the https setting joined by ";" (either alone when only
// one is on), or none.
std::optional<std::string> system_settings_text(const sys::ProxyDictionary& settings);

// Reads a settings text ("http=host:port;https=host:port", or a single address) into a map. A piece
// without exactly one "=" empties the map.
SystemProxyMap proxies_from_settings_text(std::string_view text);

// The environment's map when it has any entry, else the map read from the system dictionary (may be
// null), else an empty map.
SystemProxyMap compute_system_proxies(const EnvReader& env, const sys::ProxyDictionary* settings);

// The process-wide snapshot, computed on first use from the process environment and the system's
// dictionary under a one-time initialisation, then shared read-only and never refreshed.
std::shared_ptr<const SystemProxyMap> sys_proxies();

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

// One proxy rule.
class Proxy {
 public:
  using CustomFn = std::function<std::optional<ProxyScheme>(const ProxyTarget&)>;

  // The system rule over the process snapshot, with the exclusion list from the environment.
  static Proxy system();
  // The system rule over a given map and exclusion list.
  static Proxy system(std::shared_ptr<const SystemProxyMap> map, std::optional<NoProxy> no_proxy);
  // Every target / "http" targets / "https" targets through one proxy.
  static Proxy all(ProxyScheme proxy);
  static Proxy http(ProxyScheme proxy);
  static Proxy https(ProxyScheme proxy);
  // A function decides.
  static Proxy custom(CustomFn fn);

  // The same rule with an exclusion list.
  Proxy with_no_proxy(std::optional<NoProxy> no_proxy) &&;

  // The proxy for a target, or none for a direct connection (an excluded host gives none).
  std::optional<ProxyScheme> intercept(const ProxyTarget& target) const;
  // Whether the rule handles the target's scheme at all (the exclusion list is not consulted).
  bool is_match(const ProxyTarget& target) const;
  // Whether the exclusion list excludes the target's host.
  bool excludes(const ProxyTarget& target) const;
  // Whether the rule's proxy for plain-HTTP targets carries credentials.
  bool maybe_has_http_auth() const;
  // The credentials of the rule's proxy for plain-HTTP targets.
  std::optional<std::string> http_basic_auth(const ProxyTarget& target) const;

 private:
  enum class Intercept : unsigned char { System, All, Http, Https, Custom };
  Intercept kind_ = Intercept::System;
  std::shared_ptr<const SystemProxyMap> map_;
  std::optional<ProxyScheme> proxy_;
  CustomFn custom_;
  std::optional<NoProxy> no_proxy_;
};

}  // namespace http_client
