/*
 * Checks two text conversions: double_text on single numbers and compact_json on parsed documents,
 * whose doubles come out in the same style. Each case pairs an input with its exact expected text.
 * The finite doubles are also read back with strtod, so a text must be both the expected one and
 * precise enough to restore the value.
 */
#include "src/model/presigned_fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using portwick::model::compact_json;
using portwick::model::double_text;

TEST(DoubleText, ShortestRoundTripInPlainOrExponentForm) {
  // The rows around each switch of form matter most: 1e15 is written out in full while 1e16 takes
  // an exponent, and 0.00001 stays plain while 1e-6 does not. Doubles near 1234567890123456.7 lie
  // 0.25 apart, so that input is stored as .75 and its shortest unique text ends in .8.
  const std::vector<std::pair<double, std::string>> cases = {
      // Integral values keep ".0" up to 16 digits.
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-42.0, "-42.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      // Fractions.
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.001234, "0.001234"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      // Very large and very small magnitudes.
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-1.5e300, "-1.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
  };
  for (const auto& [number, text] : cases) {
    // The text comparison alone guards the sign of zero, because -0.0 == 0.0 holds in the
    // read-back check.
    EXPECT_EQ(double_text(number), text) << text;
    // Whatever the form, it reads back as the same value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
  }
}

TEST(DoubleText, InfinitiesKeepTheLibrarysText) {
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

TEST(CompactJson, NumbersInsideArraysAndObjects) {
  // 18446744073709551615 is the largest unsigned 64-bit integer and stays an integer; one more is
  // parsed as a double and takes the exponent form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e300", "1e300"},
      {"1E2", "100.0"},
      {"-0.0", "-0.0"},
      {"7", "7"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {R"([1.5, 2, {"a\"b": 2.50, "c": [1e-7]}])", R"([1.5,2,{"a\"b":2.5,"c":[1e-7]}])"},
      {R"({"s": "x\ny", "t": true, "n": null})", R"({"s":"x\ny","t":true,"n":null})"},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (const auto& [json, text] : cases) {
    EXPECT_EQ(compact_json(boost::json::parse(json)), text) << json;
  }
}

}  // namespace
