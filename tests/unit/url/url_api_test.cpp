// The accessors and edits that the HTTP client and the download allow-list use.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "lib/url/url.hpp"

namespace {

using url::HostKind;
using url::ParseError;
using url::Url;

Url must_parse(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Url{};
}

TEST(UrlApi, HostKindAndHost) {
  struct Case {
    const char* input;
    HostKind kind;
    const char* host;
  };
  const Case cases[] = {
      {"https://Example.COM./a", HostKind::Domain, "example.com."},
      {"https://B%C3%BCcher.example/", HostKind::Domain, "xn--bcher-kva.example"},
      {"https://Fa\xC3\x9F.de/", HostKind::Domain, "xn--fa-hia.de"},
      {"https://XN--XN---YNA.example/", HostKind::Domain, "xn--xn---yna.example"},
      {"http://0x7f.1/", HostKind::IPv4, "127.0.0.1"},
      {"http://4294967295/", HostKind::IPv4, "255.255.255.255"},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]/", HostKind::IPv6, "[::ffff:102:304]"},
      {"sc://Mixed.Case/", HostKind::Opaque, "Mixed.Case"},
      {"sc://[1:0::]", HostKind::IPv6, "[1::]"},
      {"file:///p", HostKind::Empty, ""},
      {"file://LOCALHOST/p", HostKind::Empty, ""},
      {"sc:///p", HostKind::Empty, ""},
      {"sc:/path", HostKind::None, ""},
      {"mailto:someone@example.com", HostKind::None, ""},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.host_kind(), c.kind) << c.input;
    EXPECT_EQ(u.host(), c.host) << c.input;
    EXPECT_EQ(u.has_authority(), c.kind != HostKind::None) << c.input;
  }
}

TEST(UrlApi, PortsAuthorityAndRequestTarget) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    const char* authority;
    const char* request_target;
  };
  const Case cases[] = {
      {"http://h", std::nullopt, 80, "h", "/"},
      {"https://h:443/a/b?c=d#e", std::nullopt, 443, "h", "/a/b?c=d"},
      {"https://h:08443/a?", 8443, 8443, "h:8443", "/a?"},
      {"http://u:p@h:81/x", 81, 81, "h:81", "/x"},
      {"ws://h/", std::nullopt, 80, "h", "/"},
      {"wss://h:80/", 80, 80, "h:80", "/"},
      {"ftp://h:2121/f", 2121, 2121, "h:2121", "/f"},
      {"http://[::1]:8080/x y", 8080, 8080, "[::1]:8080", "/x%20y"},
      {"sc://h:99", 99, 99, "h:99", "/"},
      {"sc://h?q", std::nullopt, std::nullopt, "h", "/?q"},
      {"file:///tmp/x", std::nullopt, std::nullopt, "", "/tmp/x"},
  };
  for (const auto& c : cases) {
    const Url u = must_parse(c.input);
    EXPECT_EQ(u.port(), c.port) << c.input;
    EXPECT_EQ(u.port_or_default(), c.port_or_default) << c.input;
    EXPECT_EQ(u.authority(), c.authority) << c.input;
    EXPECT_EQ(u.request_target(), c.request_target) << c.input;
  }
}

TEST(UrlApi, QueryAndFragmentPresence) {
  const Url none = must_parse("http://h/p");
  EXPECT_FALSE(none.query());
  EXPECT_FALSE(none.fragment());
  const Url empty = must_parse("http://h/p?#");
  ASSERT_TRUE(empty.query());
  EXPECT_EQ(*empty.query(), "");
  ASSERT_TRUE(empty.fragment());
  EXPECT_EQ(*empty.fragment(), "");
  EXPECT_EQ(empty.search(), "");
  EXPECT_EQ(empty.hash(), "");
  const Url both = must_parse("http://h/p?a=1&b#frag");
  EXPECT_EQ(both.query(), "a=1&b");
  EXPECT_EQ(both.fragment(), "frag");
  EXPECT_EQ(both.path(), "/p");
}

TEST(UrlApi, WithoutCredentials) {
  struct Case {
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {"https://user:pass@h/p?q#f", "https://h/p?q#f"},
      {"https://user@h:8443/", "https://h:8443/"},
      {"https://:pass@h/", "https://h/"},
      {"https://us%20er:a@b@h/", "https://h/"},
      {"http://h/", "http://h/"},
      {"file:///x", "file:///x"},
  };
  for (const auto& c : cases) {
    const Url stripped = must_parse(c.input).without_credentials();
    EXPECT_EQ(stripped.href(), c.href) << c.input;
    EXPECT_FALSE(stripped.has_credentials()) << c.input;
    EXPECT_EQ(stripped, must_parse(stripped.href())) << c.input;
    EXPECT_EQ(stripped.path(), must_parse(c.input).path()) << c.input;
  }
  EXPECT_EQ(must_parse("https://a:b@h/p").username(), "a");
  EXPECT_EQ(must_parse("https://a:b@h/p").password(), "b");
}

TEST(UrlApi, SetCredentials) {
  struct Case {
    const char* input;
    const char* username;
    const char* password;
    const char* href;
  };
  const Case cases[] = {
      {"https://h:8080/p?q#f", "a%20b", "x", "https://a%20b:x@h:8080/p?q#f"},
      {"https://old:old@h/", "", "p", "https://:p@h/"},
      {"https://old:old@h/", "u", "", "https://u@h/"},
      {"https://h/", "a@b", "c:d", "https://a%40b:c%3Ad@h/"},
      {"sc://h/p", "u", "p", "sc://u:p@h/p"},
      {"file:///x", "u", "p", "file:///x"},
      {"sc:opaque", "u", "p", "sc:opaque"},
      {"sc:///p", "u", "p", "sc:///p"},
  };
  for (const auto& c : cases) {
    Url u = must_parse(c.input);
    const std::string host(u.host());
    u.set_credentials(c.username, c.password);
    EXPECT_EQ(u.href(), c.href) << c.input;
    EXPECT_EQ(u.host(), host) << c.input;
    // The offsets must describe the new text: it reads back identically.
    const Url reparsed = must_parse(u.href());
    EXPECT_EQ(u.username(), reparsed.username()) << c.input;
    EXPECT_EQ(u.password(), reparsed.password()) << c.input;
    EXPECT_EQ(u.path(), reparsed.path()) << c.input;
    EXPECT_EQ(u.query(), reparsed.query()) << c.input;
    EXPECT_EQ(u.fragment(), reparsed.fragment()) << c.input;
  }
}

TEST(UrlApi, FragmentEdits) {
  Url u = must_parse("https://h/p?q#old");
  EXPECT_EQ(u.without_fragment().href(), "https://h/p?q");
  u.set_fragment("new one");
  EXPECT_EQ(u.href(), "https://h/p?q#new%20one");
  EXPECT_EQ(u.fragment(), "new%20one");
  u.set_fragment(std::nullopt);
  EXPECT_EQ(u.href(), "https://h/p?q");
  EXPECT_FALSE(u.fragment());
  EXPECT_EQ(u.query(), "q");
}

// Relative references against a base, after the examples of RFC 3986 section 5.4.
TEST(UrlApi, JoinRelativeReferences) {
  const Url base = must_parse("https://a.example/b/c/d;p?q");
  struct Case {
    const char* reference;
    const char* href;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "https://a.example/b/c/g"},
      {"./g", "https://a.example/b/c/g"},
      {"g/", "https://a.example/b/c/g/"},
      {"/g", "https://a.example/g"},
      {"//g", "https://g/"},
      {"\\\\g\\x", "https://g/x"},
      {"?y", "https://a.example/b/c/d;p?y"},
      {"g?y", "https://a.example/b/c/g?y"},
      {"#s", "https://a.example/b/c/d;p?q#s"},
      {"g?y#s", "https://a.example/b/c/g?y#s"},
      {";x", "https://a.example/b/c/;x"},
      {"", "https://a.example/b/c/d;p?q"},
      {".", "https://a.example/b/c/"},
      {"..", "https://a.example/b/"},
      {"../g", "https://a.example/b/g"},
      {"../..", "https://a.example/"},
      {"../../../g", "https://a.example/g"},
      {"%2e%2E/g", "https://a.example/b/g"},
      {"http:g", "http://g/"},
      {"https:g", "https://a.example/b/c/g"},
      {"  \t/x\n ", "https://a.example/x"},
  };
  for (const auto& c : cases) {
    const auto joined = base.join(c.reference);
    ASSERT_TRUE(joined) << c.reference;
    EXPECT_EQ(joined->href(), c.href) << c.reference;
    EXPECT_EQ(*joined, *Url::parse(c.reference, &base)) << c.reference;
  }
  EXPECT_FALSE(base.join("//[::1/"));
  EXPECT_FALSE(base.join("http://"));
}

TEST(UrlApi, ParseErrors) {
  struct Case {
    const char* input;
    ParseError error;
  };
  const Case cases[] = {
      {"no-scheme", ParseError::MissingSchemeNonRelativeUrl},
      {"", ParseError::MissingSchemeNonRelativeUrl},
      {"http://exa mple/", ParseError::InvalidHost},
      {"http://user@/", ParseError::InvalidHost},
      {"http://[::1/", ParseError::InvalidHost},
      {"http://1.2.3.256/", ParseError::InvalidHost},
      // The first label decodes to "xn--" + U+00DF: a decoded label must not start with "xn--".
      {"https://xn--xn---yna.\xC3\x9F/", ParseError::InvalidHost},
      {"http://h:65536/", ParseError::InvalidPort},
      {"http://h:8a/", ParseError::InvalidPort},
  };
  for (const auto& c : cases) {
    const auto parsed = Url::parse(c.input);
    ASSERT_FALSE(parsed) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
  EXPECT_EQ(url::to_string(ParseError::MissingSchemeNonRelativeUrl), "missing-scheme-non-relative-URL");
  EXPECT_THROW((void)Url::parse("x").value(), std::invalid_argument);
  // A base with an opaque path takes only a fragment.
  const Url mail = must_parse("mailto:x?q");
  ASSERT_TRUE(Url::parse("#f", &mail));
  EXPECT_EQ(Url::parse("#f", &mail)->href(), "mailto:x?q#f");
  ASSERT_FALSE(Url::parse("g", &mail));
  EXPECT_EQ(Url::parse("g", &mail).error(), ParseError::MissingSchemeNonRelativeUrl);
}

// Input bytes that are not UTF-8 read as U+FFFD (one per maximal bad subsequence); tab and newlines are
// removed only after that, so they still break a sequence.
TEST(UrlApi, BytesThatAreNotUtf8) {
  struct Case {
    std::string input;
    const char* path;
  };
  const Case cases[] = {
      {"http://h/\xFF", "/%EF%BF%BD"},
      {"http://h/\xE2\x82", "/%EF%BF%BD"},
      {"http://h/\xE2\x82\xAC", "/%E2%82%AC"},
      {"http://h/\xE2\t\x82\xAC", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://h/\xED\xA0\x80", "/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {std::string("http://h/a\0b", 12), "/a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(must_parse(c.input).path(), c.path);
  }
  EXPECT_FALSE(Url::parse("https://\xFF.example/"));
}

TEST(UrlApi, PercentDecode) {
  EXPECT_EQ(url::percent_decode("a%20b%2F%zz%4"), "a b/%zz%4");
  EXPECT_EQ(url::percent_decode("%E2%82%AC"), "\xE2\x82\xAC");
}

}  // namespace
