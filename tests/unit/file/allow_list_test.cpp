/*
 * Checks is_allowed_domain against every entry of the configured allow list and against URLs whose
 * host is refused whatever the list holds. Helper functions respell a domain in mixed case, in
 * fullwidth characters or in percent escapes, and the table pastes those spellings into URLs next
 * to the verdict expected for each. The pattern behind the verdicts is that of the URL standard:
 * schemes such as https get their host decoded and lowercased before the comparison, while an
 * unknown scheme such as foo keeps its host as written.
 */
#include "src/file/allow_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tessamoor/settings.hpp"

namespace {

using portwick::file::is_allowed_domain;

// Uppercases the first size / 2 + 1 characters, so even a one-letter name changes: "example.com"
// has 11, indexes 0 to 5 are raised, and the result is "EXAMPLe.com".
std::string upper_first_half(std::string_view domain) {
  std::string out(domain);
  for (std::size_t i = 0; i < out.size() / 2 + 1; ++i) {
    if (out[i] >= 'a' && out[i] <= 'z') {
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  return out;
}

// Letters and digits in their fullwidth forms and dots as ideographic full stops, which UTS #46 maps back to
// the ASCII name.
std::string fullwidth(std::string_view domain) {
  std::string out;
  for (const char c : domain) {
    char32_t cp = static_cast<unsigned char>(c);
    if (c >= 'a' && c <= 'z') {
      cp = U'\uFF41' + static_cast<char32_t>(c - 'a');
    } else if (c >= '0' && c <= '9') {
      cp = U'\uFF10' + static_cast<char32_t>(c - '0');
    } else if (c == '.') {
      cp = U'\u3002';
    }
    // ASCII that was not mapped, such as a hyphen, stays one byte. The mapped code points all lie
    // between U+0800 and U+FFFF, which UTF-8 writes in three bytes: U+FF41 becomes EF BD 81.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string percent_encode_all(std::string_view domain) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : domain) {
    // Unsigned, because a negative char would index before the start of hex. The letter 'a' is
    // 0x61 and gives "%61".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

TEST(IsAllowedDomain, EachAllowedDomain) {
  for (const std::string_view domain : tessamoor::settings::allowed_domains) {
    const std::string d(domain);
    struct Case {
      std::string url;
      bool allowed;
    };
    const Case cases[] = {
        {"https://" + d, true},
        {"https://" + d + "/", true},
        {"https://www." + d + "/a.zip", true},
        {"https://a.b.c.d." + d + "/a.zip", true},
        {"https://" + upper_first_half(d) + "/a.zip", true},
        {"HTTPS://WWW." + upper_first_half(d) + "/a.zip", true},
        {"https://x" + d + "/a.zip", false},
        {"https://www-" + d + "/a.zip", false},
        {"https://" + d + "./a.zip", false},
        {"https://" + d + ".evil.example/a.zip", false},
        {"https://" + d + "@evil.example/a.zip", false},
        {"https://user:" + d + "@evil.example/", false},
        {"https://user:secret@" + d + "/a.zip", true},
        {"https://" + d + ":8443/a.zip", true},
        {"https://" + d + ":443/a.zip", true},
        {"https://" + d + ":99999/a.zip", false},
        {"https://" + d + "/dir/a.zip?x=1&y=" + d + "#frag", true},
        {"https://evil.example/" + d + "?u=https://" + d + "#" + d, false},
        {"http://" + d + "/a.zip", true},
        {"ftp://" + d + "/a.zip", true},
        {"wss://files." + d + "/", true},
        {"foo://" + d + "/a.zip", true},
        {"foo://" + upper_first_half(d) + "/a.zip", false},
        {"mailto:someone@" + d, false},
        {"file:///" + d + "/a.zip", false},
        {"file://" + d + "/a.zip", true},
        {"https://" + percent_encode_all(d) + "/a.zip", true},
        {"foo://" + percent_encode_all(d) + "/a.zip", false},
        {"https://" + fullwidth(d) + "/a.zip", true},
        {"https://b\xC3\xBC"
         "cher." +
             d + "/a.zip",
         true},
        {"https://b\xC3\xBC"
         "cher" +
             d + "/a.zip",
         false},
        {"  https://" + d + "/a.zip  ", true},
        {"https:\\\\" + d + "\\a.zip", true},
        {"//" + d + "/a.zip", false},
        {"/" + d + "/a.zip", false},
        {d, false},
        {d + "/a.zip", false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(is_allowed_domain(c.url), c.allowed) << c.url;
    }
  }
}

TEST(IsAllowedDomain, HostsThatAreNoDomain) {
  const char* refused[] = {
      "",
      "https://127.0.0.1/a.zip",
      "https://0x7f.1/a.zip",
      "https://[::1]/a.zip",
      "https://[2001:db8::1]:8443/a.zip",
      "foo://[::1]/a.zip",
      "file:///tmp/a.zip",
      "https://",
      "https:///a.zip",
      "data:text/plain,hello",
      "not a url",
  };
  for (const char* url : refused) {
    EXPECT_FALSE(is_allowed_domain(url)) << url;
  }
}

}  // namespace
