// The operating system's proxy settings as a small read-only dictionary.
//
// On macOS the dictionary is the SystemConfiguration dynamic store's proxy settings; elsewhere the system
// keeps none and copy_system_proxy_dictionary() reports no dictionary. The in-memory dictionary stands in
// for the system's in tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sys {

// Keys of the HTTP and HTTPS proxy settings (the values of the system's kSCPropNetProxies* constants).
namespace proxy_keys {
inline constexpr std::string_view kHttpEnable = "HTTPEnable";
inline constexpr std::string_view kHttpProxy = "HTTPProxy";
inline constexpr std::string_view kHttpPort = "HTTPPort";
inline constexpr std::string_view kHttpsEnable = "HTTPSEnable";
inline constexpr std::string_view kHttpsProxy = "HTTPSProxy";
inline constexpr std::string_view kHttpsPort = "HTTPSPort";
}  // namespace proxy_keys

class ProxyDictionary {
 public:
  virtual ~ProxyDictionary() = default;
  // The value under `key` when it is a number that converts to a 32-bit integer without loss; none when
  // the key is missing, holds another type, or does not fit.
  virtual std::optional<std::int32_t> int32_value(std::string_view key) const = 0;
  // The value under `key` when it is a string (as UTF-8); none otherwise.
  virtual std::optional<std::string> string_value(std::string_view key) const = 0;
};

// A dictionary held in memory: numbers (integers or floating point) and strings.
class MemoryProxyDictionary final : public ProxyDictionary {
 public:
  MemoryProxyDictionary& set_number(std::string key, double value);
  MemoryProxyDictionary& set_string(std::string key, std::string value);

  std::optional<std::int32_t> int32_value(std::string_view key) const override;
  std::optional<std::string> string_value(std::string_view key) const override;

 private:
  std::map<std::string, std::variant<double, std::string>, std::less<>> values_;
};

// A copy of the system's current proxy settings dictionary (owned by the caller), or null when the system
// has none (always null outside macOS).
std::unique_ptr<ProxyDictionary> copy_system_proxy_dictionary();

}  // namespace sys
