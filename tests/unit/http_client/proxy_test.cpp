#include "http_client/proxy.hpp"

#include <gtest/gtest.h>

#include "http_client/system_proxy.hpp"

namespace http_client {
namespace {

TEST(ProxyScheme, UriAndPort) {
  ProxyScheme p = ProxyScheme::parse(url::Url::parse("https://proxy.test").value()).value();
  EXPECT_EQ(p.uri(), "https://proxy.test/");
  EXPECT_EQ(p.effective_port(), 443);
  p = ProxyScheme::parse(url::Url::parse("http://proxy.test:3128").value()).value();
  EXPECT_EQ(p.uri(), "http://proxy.test:3128/");
  EXPECT_EQ(p.effective_port(), 3128);
}

TEST(ProxyRule, SystemRule) {
  SystemProxyMap map;
  ASSERT_TRUE(insert_proxy(map, "http", "http://user:pw@h.corp:1"));
  ASSERT_TRUE(insert_proxy(map, "https", "https://s.corp:2"));
  const Proxy rule =
      Proxy::system(std::make_shared<const SystemProxyMap>(map), NoProxy::from_string("files.vestrel.com"));

  const ProxyTarget http_target{"http", "cdn.vestrel.dev", std::nullopt};
  const ProxyTarget https_target{"https", "cdn.vestrel.dev", std::nullopt};
  const ProxyTarget excluded{"http", "files.vestrel.com", std::nullopt};
  EXPECT_EQ(rule.intercept(http_target)->host, "h.corp");
  EXPECT_EQ(rule.intercept(https_target)->kind, ProxyScheme::Kind::Https);
  EXPECT_FALSE(rule.intercept(excluded));
  EXPECT_FALSE(rule.intercept(ProxyTarget{"ws", "cdn.vestrel.dev", std::nullopt}));
  // is_match does not consult the exclusion list.
  EXPECT_TRUE(rule.is_match(excluded));
  EXPECT_TRUE(rule.excludes(excluded));
  EXPECT_TRUE(rule.maybe_has_http_auth());
  EXPECT_EQ(rule.http_basic_auth(http_target), "Basic dXNlcjpwdw==");

  const Proxy empty = Proxy::system(std::make_shared<const SystemProxyMap>(), std::nullopt);
  EXPECT_FALSE(empty.is_match(http_target));
  EXPECT_FALSE(empty.maybe_has_http_auth());
}

TEST(ProxyRule, OtherKinds) {
  const ProxyScheme p = ProxyScheme::parse(url::Url::parse("http://u:p@proxy.test:3").value()).value();
  const ProxyTarget http_target{"http", "a.test", std::nullopt};
  const ProxyTarget https_target{"https", "a.test", std::nullopt};
  EXPECT_TRUE(Proxy::all(p).intercept(https_target));
  EXPECT_TRUE(Proxy::http(p).intercept(http_target));
  EXPECT_FALSE(Proxy::http(p).intercept(https_target));
  EXPECT_FALSE(Proxy::https(p).intercept(http_target));
  EXPECT_FALSE(Proxy::all(p).with_no_proxy(NoProxy::from_string("a.test")).intercept(http_target));
  EXPECT_TRUE(Proxy::http(p).maybe_has_http_auth());
  EXPECT_FALSE(Proxy::https(p).maybe_has_http_auth());
  const Proxy custom = Proxy::custom([p](const ProxyTarget& t) -> std::optional<ProxyScheme> {
    if (t.host == "a.test") {
      return p;
    }
    return std::nullopt;
  });
  EXPECT_TRUE(custom.intercept(http_target));
  EXPECT_FALSE(custom.intercept(ProxyTarget{"http", "b.test", std::nullopt}));
}

}  // namespace
}  // namespace http_client
