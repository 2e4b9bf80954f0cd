// Proxy rules: which proxy, if any, carries a request.
//
// The client carries one rule of the system kind: the process-wide snapshot of the proxy settings
// (http_client/system_proxy.hpp) plus an exclusion list read from "NO_PROXY"/"no_proxy" each time a client
// is built (http_client/no_proxy.hpp). Only HTTP proxies exist, reached over plain TCP or over TLS.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/error.hpp"
#include "http_client/no_proxy.hpp"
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

  // A rule of one of the kinds that name one proxy (All, Http, Https).
  static Proxy fixed(Intercept kind, ProxyScheme proxy);
  // The rule's proxy for the target's scheme, the exclusion list not consulted.
  std::optional<ProxyScheme> for_scheme(const ProxyTarget& target) const;

  Intercept kind_ = Intercept::System;
  std::shared_ptr<const SystemProxyMap> map_;
  std::optional<ProxyScheme> proxy_;
  CustomFn custom_;
  std::optional<NoProxy> no_proxy_;
};

}  // namespace http_client
