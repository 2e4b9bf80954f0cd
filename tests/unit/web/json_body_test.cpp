/*
 * Reads short JSON bodies against two constant schemas that differ only in which members are
 * optional, and checks the resulting record or refusal. Absent optional members must come back
 * without a value. A bad value must be refused with the same text under both schemas, so the
 * required schema serves as the reference for the optional one.
 */
#include "lib/web/json_body.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

constexpr std::array<web::JsonMember, 3> optional_schema = {
    web::JsonMember::string("id"),
    web::JsonMember::string("note").optional(),
    web::JsonMember::integer("n", 0, 9).optional(),
};

// The same members, all required: a present optional member must fare exactly as one of these.
constexpr std::array<web::JsonMember, 3> required_schema = {
    web::JsonMember::string("id"),
    web::JsonMember::string("note"),
    web::JsonMember::integer("n", 0, 9),
};

TEST(JsonOptionalMember, AbsentGivesNoValuePresentGivesIt) {
  auto absent = web::read_json_record(R"({"id":"a"})", optional_schema);
  ASSERT_TRUE(absent) << absent.error().text;
  EXPECT_EQ((*absent)[0].text, "a");
  EXPECT_TRUE((*absent)[0].present);
  // Records are indexed in schema order: 1 is "note" and 2 is "n", wherever the body puts them.
  EXPECT_EQ(std::move((*absent)[1]).optional_text(), std::nullopt);
  EXPECT_EQ((*absent)[2].optional_integer(), std::nullopt);

  // The members come in reverse schema order, yet index 2 must still give "n".
  auto present = web::read_json_record(R"({"n":0,"note":"","id":"a"})", optional_schema);
  ASSERT_TRUE(present) << present.error().text;
  // An empty text and a zero are values, not absence.
  EXPECT_EQ(std::move((*present)[1]).optional_text(), std::string());
  EXPECT_EQ((*present)[2].optional_integer(), 0);
}

TEST(JsonOptionalMember, RefusalsKeepTheRequiredTexts) {
  // Each body holds the optional members it names: the refusal is the one a required member gets.
  const char* bodies[] = {
      R"({"id":"a","note":null})",
      R"({"id":"a","note":1})",
      R"({"id":"a","n":"3"})",
      R"({"id":"a","n":10,"note":"x"})",
      R"({"id":"a","n":null,"note":"x"})",
      R"({"id":"a","note":"x","note":"y"})",
      R"({"id":"a","note":[],"n":1})",
      R"({"id":"a","note":"x","n":1.5})",
  };
  for (const char* body : bodies) {
    const auto optional = web::read_json_record(body, optional_schema);
    // Some bodies also lack a member that this schema requires. The first has no "n", yet the
    // texts must match, so the bad "note" has to be reported rather than the missing "n".
    const auto required = web::read_json_record(body, required_schema);
    ASSERT_FALSE(optional) << body;
    ASSERT_FALSE(required) << body;
    EXPECT_EQ(optional.error().status, 422u) << body;
    EXPECT_EQ(optional.error().text, required.error().text) << body;
  }
  // Column 21 is the last character of null, which spans columns 18 to 21.
  EXPECT_EQ(
      web::read_json_record(R"({"id":"a","note":null})", optional_schema).error().text,
      "Failed to deserialize the JSON body into the target type: invalid type for member \"note\": null, "
      "expected a string at line 1 column 21");
}

TEST(JsonOptionalMember, RequiredMembersStillMissing) {
  // The body is 12 characters long, so the missing "id" is reported at the closing brace.
  const auto missing = web::read_json_record(R"({"note":"x"})", optional_schema);
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text,
      "Failed to deserialize the JSON body into the target type: missing member \"id\" at line 1 column 12");
}

}  // namespace
