// System proxy discovery: the proxies named by the environment ("ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"
// and their lower-case twins) or, when the environment names none, by the operating system's settings,
// read once into a process-wide snapshot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/environment.hpp"
#include "http_client/proxy.hpp"
#include "lib/sys/proxy_store.hpp"

namespace http_client {

// Parses one proxy address and, when acceptable, stores it under `scheme` (replacing any entry); answers
// whether it did. Refused: an empty or blank address, a text that parses neither as given nor with
// "http://" in front, a scheme other than http/https, an invalid authority.
bool insert_proxy(SystemProxyMap& map, std::string_view scheme, std::string_view address);

// The scheme written before the first "://" when that text is not empty and holds neither ":" nor "/".
std::optional<std::string> extract_type_prefix(std::string_view address);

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

}  // namespace http_client
