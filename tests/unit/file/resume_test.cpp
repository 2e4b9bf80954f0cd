// The validator that lets a broken download ask for the rest of its body, and the check of the 206 reply.
#include "src/file/resume.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace {

using portwick::file::if_range_validator;
using portwick::file::is_rest_of;
using portwick::file::parse_imf_fixdate;

http_client::HeaderMap headers_of(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http_client::HeaderMap headers;
  for (const auto& [name, value] : fields) {
    headers.append(name, value);
  }
  return headers;
}

TEST(Resume, OnlyAStrongValidatorWithByteRangesAllowsIt) {
  constexpr const char* kDate = "Tue, 05 Jan 2027 02:00:00 GMT";
  const struct {
    const char* name;
    http_client::HeaderMap headers;
    std::optional<std::string> validator;
  } cases[] = {
      {"strong tag", headers_of({{"accept-ranges", "bytes"}, {"etag", "\"65a1-3f\""}}), "\"65a1-3f\""},
      {"ranges named in another case", headers_of({{"accept-ranges", " Bytes"}, {"etag", "\"x\""}}), "\"x\""},
      {"no ranges", headers_of({{"etag", "\"x\""}}), std::nullopt},
      {"ranges refused", headers_of({{"accept-ranges", "none"}, {"etag", "\"x\""}}), std::nullopt},
      {"weak tag, and no date in its place",
       headers_of({{"accept-ranges", "bytes"},
                   {"etag", "W/\"x\""},
                   {"last-modified", "Mon, 04 Jan 2027 02:00:00 GMT"},
                   {"date", kDate}}),
       std::nullopt},
      {"tag without quotes", headers_of({{"accept-ranges", "bytes"}, {"etag", "x"}}), std::nullopt},
      {"date a minute before the reply",
       headers_of(
           {{"accept-ranges", "bytes"}, {"last-modified", "Tue, 05 Jan 2027 01:59:00 GMT"}, {"date", kDate}}),
       "Tue, 05 Jan 2027 01:59:00 GMT"},
      {"date less than a minute before the reply",
       headers_of(
           {{"accept-ranges", "bytes"}, {"last-modified", "Tue, 05 Jan 2027 01:59:01 GMT"}, {"date", kDate}}),
       std::nullopt},
      {"date without the reply's date",
       headers_of({{"accept-ranges", "bytes"}, {"last-modified", "Mon, 04 Jan 2027 02:00:00 GMT"}}),
       std::nullopt},
      {"date in the obsolete form",
       headers_of({{"accept-ranges", "bytes"},
                   {"last-modified", "Monday, 04-Jan-27 02:00:00 GMT"},
                   {"date", kDate}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(if_range_validator(c.headers), c.validator) << c.name;
  }
}

TEST(Resume, A206MustCarryExactlyTheRest) {
  const struct {
    const char* name;
    http_client::HeaderMap headers;
    bool rest;
  } cases[] = {
      {"the rest", headers_of({{"content-range", "bytes 100-999/1000"}, {"content-length", "900"}}), true},
      {"the rest, no length", headers_of({{"content-range", "bytes 100-999/1000"}}), true},
      {"another start", headers_of({{"content-range", "bytes 0-999/1000"}}), false},
      {"short of the end", headers_of({{"content-range", "bytes 100-998/1000"}}), false},
      {"another total", headers_of({{"content-range", "bytes 100-1999/2000"}}), false},
      {"unknown total", headers_of({{"content-range", "bytes 100-999/*"}}), false},
      {"length that disagrees",
       headers_of({{"content-range", "bytes 100-999/1000"}, {"content-length", "10"}}), false},
      {"two ranges",
       headers_of({{"content-range", "bytes 100-999/1000"}, {"content-range", "bytes 100-999/1000"}}), false},
      {"no range", headers_of({{"content-length", "900"}}), false},
      {"other unit", headers_of({{"content-range", "items 100-999/1000"}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_rest_of(c.headers, 100, 1000), c.rest) << c.name;
  }
}

TEST(Resume, ImfFixdate) {
  EXPECT_EQ(parse_imf_fixdate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_imf_fixdate("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(parse_imf_fixdate("Tue, 29 Feb 2028 12:00:00 GMT"), 1835438400);
  for (const char* bad :
       {"Sun, 06 Nov 1994 08:49:37 UTC", "Sun 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 24:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", ""}) {
    EXPECT_EQ(parse_imf_fixdate(bad), std::nullopt) << bad;
  }
}

}  // namespace
