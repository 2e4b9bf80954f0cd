#include "http_client/error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

namespace http_client {
namespace {

url::Url parse(std::string_view text) {
  return url::Url::parse(text).value();
}

TEST(Error, DisplayTextPerKind) {
  struct Case {
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Kind::Builder, "builder error"},
      {Kind::Request, "error sending request"},
      {Kind::Redirect, "error following redirect"},
      {Kind::Body, "request or response body error"},
      {Kind::Decode, "error decoding response body"},
      {Kind::Upgrade, "error upgrading connection"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error(c.kind, timed_out()).to_string(), c.text);
    EXPECT_EQ(Error(c.kind).with_url(parse("https://files.vestrel.com/a?b#c")).to_string(),
              std::string(c.text) + " for url (https://files.vestrel.com/a?b#c)");
  }
}

TEST(Error, StatusDisplayUsesTheReasonTable) {
  EXPECT_EQ(Error::status(404).to_string(), "HTTP status client error (404 Not Found)");
  EXPECT_EQ(Error::status(302).to_string(), "HTTP status server error (302 Found)");
  EXPECT_EQ(Error::status(503).to_string(), "HTTP status server error (503 Service Unavailable)");
  EXPECT_EQ(Error::status(499).to_string(), "HTTP status client error (499 <unknown status code>)");
  EXPECT_EQ(Error::status(404).debug(), "Error { kind: Status(404) }");
}

TEST(Error, UrlIsShownWithoutCredentials) {
  const Error e = Error(Kind::Redirect).with_url(parse("https://user:secret@cdn.vestrel.dev/x"));
  EXPECT_EQ(e.to_string(), "error following redirect for url (https://cdn.vestrel.dev/x)");
  EXPECT_EQ(e.debug().find("secret"), std::string::npos);
  // The error still carries the URL as given.
  EXPECT_EQ(e.url()->password(), "secret");
}

TEST(Error, SecondUrlReplacesTheFirst) {
  const Error e = request(timed_out()).with_url(parse("http://a.test/")).with_url(parse("http://b.test/"));
  EXPECT_EQ(e.to_string(), "error sending request for url (http://b.test/)");
}

TEST(Error, DisplayNeverContainsTheSource) {
  const Error refused =
      request(system_error(boost::asio::error::connection_refused)).with_url(parse("http://a.test/"));
  const Error tls = request(text_error("certificate verify failed")).with_url(parse("http://a.test/"));
  EXPECT_EQ(refused.to_string(), tls.to_string());
  EXPECT_EQ(refused.source()->display(), "Connection refused (os error 111)");
  EXPECT_EQ(tls.source()->display(), "certificate verify failed");
}

TEST(Error, Constructors) {
  const url::Url ftp = parse("ftp://files.vestrel.com/a");
  const Error bad = url_bad_scheme(ftp);
  EXPECT_EQ(bad.kind(), Kind::Builder);
  EXPECT_EQ(bad.to_string(), "builder error for url (ftp://files.vestrel.com/a)");
  EXPECT_EQ(bad.source()->display(), "URL scheme is not allowed");
  EXPECT_TRUE(is_bad_scheme(*bad.source()));
  EXPECT_EQ(bad.debug(), "Error { kind: Builder, url: \"ftp://files.vestrel.com/a\", source: BadScheme }");

  const Error invalid = url_invalid_uri(ftp);
  EXPECT_EQ(invalid.source()->display(), "Parsed Url is not a valid Uri");
  EXPECT_EQ(invalid.source()->debug(), "\"Parsed Url is not a valid Uri\"");

  const Error redir = redirect(text_error("too many redirects"), ftp);
  EXPECT_EQ(redir.kind(), Kind::Redirect);
  EXPECT_EQ(*redir.url(), ftp);

  const Error plain(Kind::Body);
  EXPECT_EQ(plain.url(), nullptr);
  EXPECT_EQ(plain.source(), nullptr);
  EXPECT_EQ(plain.debug(), "Error { kind: Body }");
  EXPECT_FALSE(plain.status_code());
}

TEST(Error, TimedOutMarker) {
  const Error e = request(timed_out()).with_url(parse("http://a.test/"));
  EXPECT_EQ(e.source()->display(), "operation timed out");
  EXPECT_EQ(e.source()->debug(), "TimedOut");
  EXPECT_TRUE(e.is_timeout());
  EXPECT_FALSE(request(text_error("operation timed out")).is_timeout());
}

TEST(Error, SourceChainWalksThroughNestedErrors) {
  const Error inner = body(text_error("file read failed", system_error(boost::asio::error::eof)));
  const Error outer = decode(inner.as_source());
  std::vector<std::string> texts;
  for (SourcePtr link = outer.source(); link; link = link->source()) {
    texts.push_back(link->display());
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "request or response body error");
  EXPECT_EQ(texts[1], "file read failed");
  EXPECT_EQ(texts[2], "End of file");
  EXPECT_EQ(Error::from_source(outer.source())->kind(), Kind::Body);
  EXPECT_FALSE(Error::from_source(timed_out()));
  EXPECT_EQ(outer.debug(),
            "Error { kind: Decode, source: Error { kind: Body, source: Error { message: \"file read "
            "failed\", source: "
            "Os { category: \"asio.misc\", code: 2, message: \"End of file\" } } } }");
}

TEST(Error, UrlParseErrorSource) {
  const auto parsed = url::Url::parse("not a url");
  ASSERT_FALSE(parsed);
  const Error e = builder(url_parse_error(parsed.error()));
  EXPECT_EQ(e.to_string(), "builder error");
  EXPECT_EQ(e.source()->display(), url::to_string(parsed.error()));
}

TEST(Error, DebugEscapesControlCharacters) {
  EXPECT_EQ(text_error("a\"b\\c\nd\x01")->debug(), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

}  // namespace
}  // namespace http_client
