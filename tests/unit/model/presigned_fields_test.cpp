/*
 * Checks the exact text given to floating-point numbers, to whole JSON values and to the fields
 * picked out of a JSON object. The tests go from the inside out: double_text sets the form of one
 * number, compact_json must show that form at any depth, and read_presigned_fields must show it in
 * field values. Two helpers turn a read into plain strings for the tables to compare. Both record
 * a failed read without ending the test, so the remaining cases still run. A change in spacing,
 * notation or field order is enough to fail a case.
 */
#include "src/model/presigned_fields.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using portwick::model::compact_json;
using portwick::model::double_text;

// The table brackets both switches to exponent form: 1e15 is still plain but 1e16 is not, and
// 0.00001 is still plain but 1e-6 is not. Shortest text may differ from the literal: doubles near
// 1234567890123456.7 are 0.25 apart, so that literal is stored as ...456.75 and comes out as
// ...456.8.
TEST(DoubleText, ShortestRoundTripInPlainOrExponentForm) {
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
    EXPECT_EQ(double_text(number), text) << text;
    // Whatever the form, it reads back as the same value.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
  }
}

// double_text itself does not refuse an infinity; the refusal is checked below, on
// read_presigned_fields.
TEST(DoubleText, InfinitiesKeepTheLibrarysText) {
  EXPECT_EQ(double_text(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(double_text(-std::numeric_limits<double>::infinity()), "-Infinity");
}

// Whether a number was read as an integer or a double decides its text: 7 stays "7", while 1E2 is
// a double and gives "100.0". 18446744073709551615 is the largest unsigned 64-bit value and keeps
// all its digits; one more no longer fits and turns into a double.
TEST(CompactJson, NumbersInsideArraysAndObjects) {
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

using portwick::model::PresignedField;
using portwick::model::read_presigned_fields;

// Reading the presigned fields

std::string rendered(std::string_view json_value) {
  // The argument is spliced in unescaped, so it has to be JSON text itself: a string case brings
  // its own quotes.
  const auto fields = read_presigned_fields("{\"key\": " + std::string(json_value) + "}");
  EXPECT_TRUE(fields.has_value()) << json_value;
  // The expectation above does not stop the function, so this guard keeps the index below from
  // touching a failed or empty result.
  if (!fields || fields->size() != 1) {
    return "<none>";
  }
  return (*fields)[0].value;
}

TEST(PresignedFields, ValueRendering) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"5", "5"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      // One backslash in the string: its JSON text has two, and they stay.
      {R"("a\\b")", R"(a\\b)"},
      // A string holding "x" with its quotes: every leading and trailing quote goes, the escapes stay.
      {R"("\"x\"")", R"(\"x\)"},
      {R"("line\nbreak")", R"(line\nbreak)"},
      {"\"caf\xC3\xA9/\"", "caf\xC3\xA9/"},
      {"\"\\u0001\"", "\\u0001"},
      {"[1, \"a\", {\"b\": null}]", "[1,\"a\",{\"b\":null}]"},
      {"{\"a\": 1}", "{\"a\":1}"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      // Other numbers in their shortest form that reads back as the same value.
      {"1.5", "1.5"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"0.000001", "1e-6"},
      {"1e300", "1e300"},
      {"[0.25, 3]", "[0.25,3]"},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(rendered(json), expected) << json;
  }
}

std::vector<std::pair<std::string, std::string>> names_and_values(std::string_view body) {
  const auto fields = read_presigned_fields(body);
  // A failed read is recorded here and then yields an empty list, so a test that expects no fields
  // still fails when the body was refused.
  EXPECT_TRUE(fields.has_value()) << body << ": " << (fields ? "" : fields.error());
  std::vector<std::pair<std::string, std::string>> out;
  if (fields) {
    for (const PresignedField& f : *fields) {
      out.emplace_back(std::string(f.name), f.value);
    }
  }
  return out;
}

// The body lists signature first and AWSAccessKeyId last, yet the result starts with key and ends
// with signature. Comparing vectors makes the order part of the check.
TEST(PresignedFields, TableOrderWhateverTheInputOrder) {
  EXPECT_EQ(names_and_values(R"({"signature":"s","policy":"p","key":"k","x-amz-security-token":"t",
                                 "AWSAccessKeyId":"a"})"),
            (std::vector<std::pair<std::string, std::string>>{{"key", "k"},
                                                              {"AWSAccessKeyId", "a"},
                                                              {"x-amz-security-token", "t"},
                                                              {"policy", "p"},
                                                              {"signature", "s"}}));
}

// Names match by case: "Key" is ignored although "key" is a known field.
TEST(PresignedFields, OtherNamesAreIgnoredAndMissingOnesSkipped) {
  EXPECT_EQ(names_and_values(R"({"Content-Type":"text/plain","signature":"s","Key":"K","acl":"public"})"),
            (std::vector<std::pair<std::string, std::string>>{{"signature", "s"}}));
  // An object with none of the known names is a successful read with no fields, not an error.
  EXPECT_TRUE(names_and_values(R"({"bucket":"b"})").empty());
  EXPECT_TRUE(names_and_values("{}").empty());
}

// The repeated key gives one field, and its place does not follow the input: the last "key" comes
// after "policy" in the body but before it in the result.
TEST(PresignedFields, ARepeatedKeyKeepsItsLastValue) {
  EXPECT_EQ(names_and_values(R"({"key":"first","policy":"p","key":"last"})"),
            (std::vector<std::pair<std::string, std::string>>{{"key", "last"}, {"policy", "p"}}));
}

// The line comment ends at the newline, so the policy member after it must still be read.
TEST(PresignedFields, CommentsTrailingCommasAndSurroundingSpace) {
  EXPECT_EQ(names_and_values(" \n{ /* fields */ \"key\": \"k\", // the key\n \"policy\": \"p\", }\n\t "),
            (std::vector<std::pair<std::string, std::string>>{{"key", "k"}, {"policy", "p"}}));
}

// The leniency about comments and trailing commas does not extend to single-quoted or bare names,
// nor to a second value after the object.
TEST(PresignedFields, TextsThatAreNotOneObjectFail) {
  for (const std::string_view body :
       {"", " ", "{", "{\"key\":}", "{\"key\" \"v\"}", "[]", "\"key\"", "5", "null", "{\"key\":\"v\"} x",
        "{\"key\":\"v\"}{}", "{'key':'v'}", "{key:\"v\"}"}) {
    const auto fields = read_presigned_fields(body);
    // Has to be fatal, because the next line asks for an error that a successful read does not
    // have.
    ASSERT_FALSE(fields.has_value()) << body;
    EXPECT_FALSE(fields.error().empty()) << body;
  }
  EXPECT_EQ(read_presigned_fields("[1]").error(), "expected a JSON object, not an array");
  // A number beyond a double's range has no JSON text once read: a field holding one, at any depth, is
  // refused rather than sent as "Infinity"; other members may hold one.
  const std::pair<std::string_view, std::string_view> out_of_range[] = {
      {R"({"policy":1E400})", "number out of range in the field policy"},
      {R"({"key":"k","signature":[1, {"a": -1e999}]})", "number out of range in the field signature"},
      {R"({"x-amz-security-token":{"n":[2e308]}})", "number out of range in the field x-amz-security-token"},
  };
  // The message names the outermost field, not the inner member: the 2e308 sits under "n" but is
  // reported for x-amz-security-token. That value is just past the largest double, about
  // 1.798e308.
  for (const auto& [body, text] : out_of_range) {
    const auto fields = read_presigned_fields(body);
    ASSERT_FALSE(fields.has_value()) << body;
    EXPECT_EQ(fields.error(), text) << body;
  }
  // The largest finite double is still accepted, and the oversized number in "bucket" does no harm
  // because that name is not among the fields.
  EXPECT_EQ(names_and_values(R"({"bucket":1e400,"key":1.7976931348623157e308})"),
            (std::vector<std::pair<std::string, std::string>>{{"key", "1.7976931348623157e308"}}));
  EXPECT_EQ(read_presigned_fields("{\"key\":1}\n  x").error(), "extra data at line 2 column 3");
}

}  // namespace
