#include "http_client/proxy.hpp"

#include <cstring>

#include "http_client/system_proxy.hpp"
#include "http_client/util.hpp"
#include "lib/text/ascii.hpp"
#include "lib/text/utf8.hpp"

namespace http_client {

namespace {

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

Proxy Proxy::fixed(Intercept kind, ProxyScheme proxy) {
  Proxy p;
  p.kind_ = kind;
  p.proxy_ = std::move(proxy);
  return p;
}

Proxy Proxy::all(ProxyScheme proxy) {
  return fixed(Intercept::All, std::move(proxy));
}

Proxy Proxy::http(ProxyScheme proxy) {
  return fixed(Intercept::Http, std::move(proxy));
}

Proxy Proxy::https(ProxyScheme proxy) {
  return fixed(Intercept::Https, std::move(proxy));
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

std::optional<ProxyScheme> Proxy::for_scheme(const ProxyTarget& target) const {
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

std::optional<ProxyScheme> Proxy::intercept(const ProxyTarget& target) const {
  if (excludes(target)) {
    return std::nullopt;
  }
  return for_scheme(target);
}

bool Proxy::is_match(const ProxyTarget& target) const {
  return for_scheme(target).has_value();
}

bool Proxy::maybe_has_http_auth() const {
  if (kind_ == Intercept::Custom) {
    return true;
  }
  const auto proxy = for_scheme(ProxyTarget{"http", {}, std::nullopt});
  return proxy && proxy->basic_auth.has_value();
}

std::optional<std::string> Proxy::http_basic_auth(const ProxyTarget& target) const {
  // A custom rule is asked about the target itself; the others name their proxy for plain-HTTP targets.
  const auto proxy = kind_ == Intercept::Custom ? custom_(target)
                                                : for_scheme(ProxyTarget{"http", target.host, target.port});
  if (!proxy) {
    return std::nullopt;
  }
  return proxy->basic_auth;
}

}  // namespace http_client
