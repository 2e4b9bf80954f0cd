/*
 * Builds a map from URL scheme to proxy, out of environment variables or the system's proxy
 * settings. System settings are first turned into one text such as
 * "http=proxy.local:8080;https=proxy.local:8443", then parsed back into entries, and both sources
 * end in insert_proxy(), which drops what it cannot parse. The environment wins as a whole: one
 * usable variable keeps the system settings out. The process computes the result once and shares
 * it as an immutable snapshot.
 */
#include "http_client/system_proxy.hpp"

#include "http_client/util.hpp"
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

bool has_no_host(const url::Url& u) noexcept {
  return u.host_kind() == url::HostKind::None || u.host_kind() == url::HostKind::Empty;
}

// An unset variable and one that is not valid UTF-8 look the same to the caller: no value.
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

}  // namespace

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
  // A later accepted address replaces the earlier one for its scheme; a rejected one returned
  // above and left the map as it was.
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

SystemProxyMap proxies_from_env(const EnvReader& env) {
  SystemProxyMap map;
  // The general variables go first so that the scheme's own ones below can overwrite them. The
  // lower-case name is read only when the upper-case one gave no usable proxy.
  if (insert_from_env(map, env, "http", "ALL_PROXY")) {
    insert_from_env(map, env, "https", "ALL_PROXY");
  } else if (insert_from_env(map, env, "http", "all_proxy")) {
    insert_from_env(map, env, "https", "all_proxy");
  }
  // REQUEST_METHOD is set in a CGI process, where a request's Proxy header appears as HTTP_PROXY.
  // Both http names are then ignored, while ALL_PROXY still applies to http.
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
  // A missing enable entry counts as disabled, like any value other than 1.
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

SystemProxyMap proxies_from_settings_text(std::string_view text) {
  SystemProxyMap map;
  if (text.find('=') != std::string_view::npos) {
    for (const auto piece : split(text, ';')) {
      const auto parts = split(piece, '=');
      // One malformed piece discards the whole text, entries already inserted included; an address
      // that insert_proxy() refuses loses only its own entry.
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
    // A bare "proxy.local:8080" serves both http and https.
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
  // With only HTTPS_PROXY set, for example, http gets no proxy even if the system settings name
  // one.
  if (!from_env.empty()) {
    return from_env;
  }
  if (system_text) {
    return proxies_from_settings_text(*system_text);
  }
  return {};
}

// Changes to the environment or the system settings after the first call are not seen.
std::shared_ptr<const SystemProxyMap> sys_proxies() {
  // A function-local static: initialised once, callers on other threads wait for it.
  static const std::shared_ptr<const SystemProxyMap> snapshot = [] {
    const auto settings = sys::copy_system_proxy_dictionary();
    return std::make_shared<const SystemProxyMap>(compute_system_proxies(process_env(), settings.get()));
  }();
  return snapshot;
}

}  // namespace http_client
