#include "http_client/system_proxy.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include "tests/unit/http_client/env_table.hpp"

namespace http_client {
namespace {

using test_support::env_table;

// "kind host:port auth" of a map entry, or "-" when absent.
std::string describe(const SystemProxyMap& map, std::string_view scheme) {
  const auto it = map.find(scheme);
  if (it == map.end()) {
    return "-";
  }
  const ProxyScheme& p = it->second;
  std::string out = p.kind == ProxyScheme::Kind::Https ? "https " : "http ";
  out += p.authority();
  if (p.basic_auth) {
    out += " " + *p.basic_auth;
  }
  return out;
}

TEST(ProxyEnv, Table) {
  struct Case {
    test_support::EnvTable env;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      // A host and port without a scheme is an http proxy there.
      {{{"HTTP_PROXY", "127.0.0.1:3128"}}, "http 127.0.0.1:3128", "-"},
      {{{"HTTP_PROXY", "localhost:3128"}}, "http localhost:3128", "-"},
      {{{"HTTPS_PROXY", "https://proxy.test:8443"}}, "-", "https proxy.test:8443"},
      {{{"HTTPS_PROXY", "proxy.test:8443"}}, "-", "http proxy.test:8443"},
      // ALL_PROXY covers both; the scheme-specific variables win.
      {{{"ALL_PROXY", "http://all.test:1"}}, "http all.test:1", "http all.test:1"},
      {{{"ALL_PROXY", "http://all.test:1"}, {"HTTP_PROXY", "http://h.test:2"}},
       "http h.test:2",
       "http all.test:1"},
      {{{"all_proxy", "http://low.test:1"}}, "http low.test:1", "http low.test:1"},
      {{{"ALL_PROXY", "http://up.test:1"}, {"all_proxy", "http://low.test:1"}},
       "http up.test:1",
       "http up.test:1"},
      // A refused address counts as absent, so the lower-case twin is tried.
      {{{"HTTP_PROXY", "socks5://s.test:1080"}, {"http_proxy", "http://low.test:3"}}, "http low.test:3", "-"},
      {{{"HTTPS_PROXY", "  "}, {"https_proxy", "http://low.test:4"}}, "-", "http low.test:4"},
      {{{"HTTP_PROXY", "http://bad\xff.test:1"}, {"http_proxy", "http://low.test:5"}},
       "http low.test:5",
       "-"},
      {{{"HTTP_PROXY", "http://up.test:6"}, {"http_proxy", "http://low.test:6"}}, "http up.test:6", "-"},
      // A CGI program does not read HTTP_PROXY, but the others still apply.
      {{{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://h.test:7"}, {"HTTPS_PROXY", "http://s.test:7"}},
       "-",
       "http s.test:7"},
      {{{"REQUEST_METHOD", ""}, {"http_proxy", "http://h.test:7"}, {"ALL_PROXY", "http://a.test:7"}},
       "http a.test:7",
       "http a.test:7"},
      // The default port is dropped by the URL parser; the proxy then uses its scheme's default.
      {{{"HTTP_PROXY", "http://h.test:80"}}, "http h.test", "-"},
      // Credentials need a password; both parts are percent-decoded.
      {{{"HTTP_PROXY", "http://user:p%40ss@h.test:8"}}, "http h.test:8 Basic dXNlcjpwQHNz", "-"},
      {{{"HTTP_PROXY", "http://user@h.test:8"}}, "http h.test:8", "-"},
      {{{"HTTP_PROXY", "http://%FF:x@h.test:8"}}, "http h.test:8 Basic 77+9Ong=", "-"},
      {{{"HTTP_PROXY", "http://[::1]:3128"}}, "http [::1]:3128", "-"},
      {{{"HTTP_PROXY", "ftp://f.test:21"}}, "-", "-"},
  };
  for (const auto& c : cases) {
    const SystemProxyMap map = proxies_from_env(env_table(c.env));
    std::string label;
    for (const auto& [k, v] : c.env) {
      label += k + "=" + v + " ";
    }
    EXPECT_EQ(describe(map, "http"), c.http) << label;
    EXPECT_EQ(describe(map, "https"), c.https) << label;
  }
}

TEST(ProxyAddress, ExtractTypePrefix) {
  EXPECT_EQ(extract_type_prefix("http://a:1"), "http");
  EXPECT_EQ(extract_type_prefix("socks5://a:1"), "socks5");
  EXPECT_EQ(extract_type_prefix("a:1"), std::nullopt);
  EXPECT_EQ(extract_type_prefix("://a"), std::nullopt);
  EXPECT_EQ(extract_type_prefix("a:b://c"), std::nullopt);
  EXPECT_EQ(extract_type_prefix("a/b://c"), std::nullopt);
}

TEST(ProxyAddress, InsertReplacesAndRefuses) {
  SystemProxyMap map;
  EXPECT_TRUE(insert_proxy(map, "http", "one.test:1"));
  EXPECT_TRUE(insert_proxy(map, "http", "two.test:2"));
  EXPECT_EQ(describe(map, "http"), "http two.test:2");
  EXPECT_FALSE(insert_proxy(map, "http", ""));
  EXPECT_FALSE(insert_proxy(map, "http", "socks5h://s.test"));
  EXPECT_FALSE(insert_proxy(map, "http", "http://"));
  EXPECT_EQ(describe(map, "http"), "http two.test:2");

  const auto parsed = ProxyScheme::parse(url::Url::parse("socks5://s.test:1").value());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().to_string(), "builder error");
  EXPECT_EQ(parsed.error().source()->display(), "unknown proxy scheme");
}

TEST(SystemSettings, DictionaryReading) {
  namespace keys = sys::proxy_keys;
  auto setting = [](const sys::ProxyDictionary& d) {
    return parse_setting_from_dynamic_store(d, keys::kHttpEnable, keys::kHttpProxy, keys::kHttpPort, "http");
  };
  sys::MemoryProxyDictionary on;
  on.set_number(std::string(keys::kHttpEnable), 1).set_string(std::string(keys::kHttpProxy), "proxy.corp");
  EXPECT_EQ(setting(on), "http=proxy.corp");
  on.set_number(std::string(keys::kHttpPort), 8080);
  EXPECT_EQ(setting(on), "http=proxy.corp:8080");
  // A port that is not a 32-bit number is left out.
  on.set_number(std::string(keys::kHttpPort), 1e10);
  EXPECT_EQ(setting(on), "http=proxy.corp");
  on.set_string(std::string(keys::kHttpPort), "8080");
  EXPECT_EQ(setting(on), "http=proxy.corp");

  sys::MemoryProxyDictionary no_host;
  no_host.set_number(std::string(keys::kHttpEnable), 1).set_number(std::string(keys::kHttpPort), 8080);
  EXPECT_EQ(setting(no_host), std::nullopt);

  for (const double enable : {0.0, 2.0, 1.5}) {
    sys::MemoryProxyDictionary d;
    d.set_number(std::string(keys::kHttpEnable), enable).set_string(std::string(keys::kHttpProxy), "p");
    EXPECT_EQ(setting(d), std::nullopt) << enable;
  }
  sys::MemoryProxyDictionary text_enable;
  text_enable.set_string(std::string(keys::kHttpEnable), "1").set_string(std::string(keys::kHttpProxy), "p");
  EXPECT_EQ(setting(text_enable), std::nullopt);
}

TEST(SystemSettings, TextAndPrecedence) {
  namespace keys = sys::proxy_keys;
  sys::MemoryProxyDictionary both;
  both.set_number(std::string(keys::kHttpEnable), 1)
      .set_string(std::string(keys::kHttpProxy), "h.corp")
      .set_number(std::string(keys::kHttpPort), 3128)
      .set_number(std::string(keys::kHttpsEnable), 1)
      .set_string(std::string(keys::kHttpsProxy), "s.corp")
      .set_number(std::string(keys::kHttpsPort), 3129);
  EXPECT_EQ(system_settings_text(both), "http=h.corp:3128;https=s.corp:3129");

  const SystemProxyMap from_system = compute_system_proxies(env_table({}), &both);
  EXPECT_EQ(describe(from_system, "http"), "http h.corp:3128");
  EXPECT_EQ(describe(from_system, "https"), "http s.corp:3129");

  // Any environment entry hides the system settings entirely.
  const SystemProxyMap env_wins = compute_system_proxies(env_table({{"HTTPS_PROXY", "e.test:1"}}), &both);
  EXPECT_EQ(describe(env_wins, "http"), "-");
  EXPECT_EQ(describe(env_wins, "https"), "http e.test:1");

  EXPECT_TRUE(compute_system_proxies(env_table({}), nullptr).empty());
  // Outside macOS the system keeps no dictionary.
#if !defined(__APPLE__)
  EXPECT_EQ(sys::copy_system_proxy_dictionary(), nullptr);
#endif
}

// Dictionaries as macOS's dynamic store gives them (as `scutil --proxy` shows them on a Mac): the settings
// pane keeps a host and port after its box is unticked, and other keys stand beside the HTTP ones.
TEST(SystemSettings, RecordedDictionaries) {
  namespace keys = sys::proxy_keys;
  auto recorded = [](double http_on, double https_on) {
    sys::MemoryProxyDictionary d;
    d.set_number("FTPPassive", 1)
        .set_number(std::string(keys::kHttpEnable), http_on)
        .set_number(std::string(keys::kHttpPort), 3128)
        .set_string(std::string(keys::kHttpProxy), "proxy.corp.example")
        .set_number(std::string(keys::kHttpsEnable), https_on)
        .set_number(std::string(keys::kHttpsPort), 3129)
        .set_string(std::string(keys::kHttpsProxy), "secure.corp.example")
        .set_number("ProxyAutoConfigEnable", 0)
        .set_number("SOCKSEnable", 1)
        .set_string("SOCKSProxy", "socks.corp.example")
        .set_number("SOCKSPort", 1080);
    return d;
  };
  struct Case {
    double http_on;
    double https_on;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {1, 0, "http proxy.corp.example:3128", "-"},
      {0, 1, "-", "http secure.corp.example:3129"},
      {1, 1, "http proxy.corp.example:3128", "http secure.corp.example:3129"},
      // SOCKS alone is never read.
      {0, 0, "-", "-"},
  };
  for (const Case& c : cases) {
    const auto settings = recorded(c.http_on, c.https_on);
    const SystemProxyMap m = compute_system_proxies(env_table({}), &settings);
    EXPECT_EQ(describe(m, "http"), c.http) << c.http_on << c.https_on;
    EXPECT_EQ(describe(m, "https"), c.https) << c.http_on << c.https_on;
  }
}

TEST(SystemSettings, SettingsTextForms) {
  SystemProxyMap m = proxies_from_settings_text("http=h.corp:1;https=https://s.corp:2");
  EXPECT_EQ(describe(m, "http"), "http h.corp:1");
  EXPECT_EQ(describe(m, "https"), "https s.corp:2");
  // A piece without exactly one "=" empties the whole map.
  EXPECT_TRUE(proxies_from_settings_text("http=h.corp:1;https").empty());
  EXPECT_TRUE(proxies_from_settings_text("http=h.corp:1;https=a=b").empty());
  m = proxies_from_settings_text("plain.corp:8");
  EXPECT_EQ(describe(m, "http"), "http plain.corp:8");
  EXPECT_EQ(describe(m, "https"), "http plain.corp:8");
  m = proxies_from_settings_text("https://only.corp:9");
  EXPECT_EQ(describe(m, "http"), "-");
  EXPECT_EQ(describe(m, "https"), "https only.corp:9");
}

TEST(ProxySnapshot, ComputedOnce) {
  const auto first = sys_proxies();
  const auto second = [] {
    const test_support::ScopedEnv changed("HTTP_PROXY", "http://changed.test:1");
    return sys_proxies();
  }();
  // The same shared snapshot: a later change of the environment is not seen.
  EXPECT_EQ(first.get(), second.get());
}

}  // namespace
}  // namespace http_client
