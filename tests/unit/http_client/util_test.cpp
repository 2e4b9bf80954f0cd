/*
 * Pins down the small pieces a request is built from: Base64 and Basic credentials, header syntax,
 * the ordered header map, and byte buffers that share memory. The tests are independent of one
 * another and need no event loop or peer. Expected values are written out literally, so a change
 * in encoding, order or ownership shows directly.
 */
#include "http_client/util.hpp"

#include <gtest/gtest.h>

#include "http_client/body.hpp"
#include "http_client/headers.hpp"

namespace http_client {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out) << in;
  }
  // Bytes above 0x7f and the two last alphabet characters.
  EXPECT_EQ(base64_encode("\xfb\xff\xbf"), "+/+/");
}

TEST(BasicAuth, ColonFollowsTheNameEvenWithoutPassword) {
  EXPECT_EQ(basic_auth_value("Aladdin", std::string_view("open sesame")),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basic_auth_value("name", std::nullopt), "Basic bmFtZTo=");
  EXPECT_EQ(basic_auth_value("", std::string_view("")), "Basic Og==");
}

TEST(HeaderSyntax, NamesAndValues) {
  EXPECT_TRUE(is_valid_header_name("X-Amz-Date"));
  EXPECT_TRUE(is_valid_header_name("!#$%&'*+-.^_`|~09az"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("a b"));
  EXPECT_FALSE(is_valid_header_name("a:b"));
  EXPECT_FALSE(is_valid_header_name("caf\xc3\xa9"));

  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb c"));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_header_value("a\r\nb: c"));
  // The explicit length keeps the NUL inside the view; a plain literal would end at it and pass as
  // "a".
  EXPECT_FALSE(is_valid_header_value(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

TEST(HeaderMap, CaseInsensitiveAndOrdered) {
  HeaderMap h;
  h.append("Accept", "a");
  h.append("X-Two", "1");
  h.append("x-two", "2", true);
  EXPECT_EQ(*h.get("ACCEPT"), "a");
  EXPECT_EQ(h.get_all("X-TWO"), (std::vector<std::string_view>{"1", "2"}));
  // Appended as "X-Two": names are stored in lower case.
  EXPECT_EQ(h.entries()[1].name, "x-two");
  EXPECT_TRUE(h.entries()[2].sensitive);
  h.insert("x-two", "3");
  EXPECT_EQ(h.get_all("x-two"), (std::vector<std::string_view>{"3"}));
  // The insert replaced both values with one, in the place of the first.
  EXPECT_EQ(h.entries()[1].value, "3");
  EXPECT_TRUE(h.remove("Accept"));
  EXPECT_FALSE(h.remove("accept"));
  EXPECT_EQ(h.get("accept"), nullptr);
}

TEST(Bytes, SlicesShareTheOwner) {
  const Bytes b(std::string("hello world"));
  const Bytes s = b.slice(6);
  EXPECT_EQ(s.view(), "world");
  EXPECT_EQ(s.owner(), b.owner());
  // A start beyond the end gives an empty slice, not an error.
  EXPECT_TRUE(b.slice(20).empty());
  EXPECT_EQ(b.slice(0, 5).view(), "hello");
}

TEST(Body, WholeBytesReplayShareMemory) {
  const Body body(std::string("payload"));
  const auto copy = body.try_clone();
  ASSERT_TRUE(copy);
  // Equal pointers prove that the clone copied no bytes.
  EXPECT_EQ(copy->bytes()->data(), body.bytes()->data());
  EXPECT_EQ(body.exact_size(), 7u);
}

}  // namespace
}  // namespace http_client
