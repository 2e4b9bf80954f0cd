// Request bodies against the JSON extractor, and reply bodies byte for byte.
#include "src/model/wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/web/json_body.hpp"

namespace {

using portwick::model::ProgressResponseStatus;
using portwick::model::Response;

constexpr std::string_view parse_error = "Failed to parse the request body as JSON: ";
constexpr std::string_view fit_error = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view type_error = "Expected request with `Content-Type: application/json`";

web::Request post(std::optional<std::string> content_type, std::string body) {
  web::Request request;
  request.method = web::http::verb::post;
  request.method_text = "POST";
  request.target = request.path = "/request";
  if (content_type) {
    request.headers.set(web::http::field::content_type, *content_type);
  }
  request.body = std::move(body);
  return request;
}

struct BodyCase {
  const char* name;
  std::optional<std::string> content_type;
  std::string body;
  unsigned status;        // 200: the body is read
  std::string_view text;  // the refusal's text begins with this
};

const std::string valid = R"({"id":"a","url":"u","body":"","path":"p","action":1})";
const std::string json = "application/json";

// Builds a RequestBody text with `action` as the raw JSON of the "action" member.
std::string with_action(std::string_view action) {
  return R"({"id":"a","url":"u","body":"","path":"p","action":)" + std::string(action) + "}";
}

TEST(RequestBodyTest, StatusAndTextOfEveryCase) {
  const BodyCase cases[] = {
      {"valid", json, valid, 200, ""},
      {"extra member token", json, R"({"id":"a","url":"u","body":"","path":"p","action":1,"token":"t"})", 200,
       ""},
      {"members in any order", json, R"({"action":2,"path":"p","body":"b","url":"u","id":"a"})", 200, ""},
      {"unknown members skipped whatever their values", json,
       R"({"x":{"id":1,"action":"z","y":[1,{"id":null}]},"id":"a","url":"u","body":"","path":"p","action":1,)"
       R"("z":[[[]]],"w":1e999,"v":-0.5,"u":true})",
       200, ""},
      {"a name longer than every member is unknown", json, with_action("1").insert(1, R"("identifier":5,)"),
       200, ""},
      {"missing body", json, R"({"id":"a","url":"u","path":"p","action":1})", 422, fit_error},
      {"empty object", json, "{}", 422, fit_error},
      {"duplicate member", json, R"({"id":"a","id":"a","url":"u","body":"","path":"p","action":1})", 422,
       fit_error},
      {"duplicate action", json, with_action("1,\"action\":1"), 422, fit_error},
      {"member names match exactly", json, R"({"ID":"a","url":"u","body":"","path":"p","action":1})", 422,
       fit_error},
      {"action 127", json, with_action("127"), 200, ""},
      {"action -128", json, with_action("-128"), 200, ""},
      {"action -0", json, with_action("-0"), 200, ""},
      {"action 128", json, with_action("128"), 422, fit_error},
      {"action -129", json, with_action("-129"), 422, fit_error},
      {"action above 64 bits", json, with_action("99999999999999999999"), 422, fit_error},
      {"action 1.0", json, with_action("1.0"), 422, fit_error},
      {"action 1e0", json, with_action("1e0"), 422, fit_error},
      {"action \"1\"", json, with_action("\"1\""), 422, fit_error},
      {"action true", json, with_action("true"), 422, fit_error},
      {"action null", json, with_action("null"), 422, fit_error},
      {"action object", json, with_action("{}"), 422, fit_error},
      {"id a number", json, R"({"id":1,"url":"u","body":"","path":"p","action":1})", 422, fit_error},
      {"path an array", json, R"({"id":"a","url":"u","body":"","path":["p"],"action":1})", 422, fit_error},
      {"top-level string", json, R"("x")", 422, fit_error},
      {"top-level number", json, "1", 422, fit_error},
      {"top-level boolean", json, "true", 422, fit_error},
      {"top-level null", json, "null", 422, fit_error},
      {"top-level array", json, R"(["a","u","","p",1])", 422, fit_error},
      {"invalid UTF-8 inside a string", json,
       "{\"id\":\"a\xff\",\"url\":\"u\",\"body\":\"\",\"path\":\"p\",\"action\":1}", 400, parse_error},
      {"invalid UTF-8 in an unknown member", json, with_action("1").insert(1, "\"x\":\"\xc3\x28\","), 400,
       parse_error},
      {"raw control character in a string", json, "{\"id\":\"a\x01\"}", 400, parse_error},
      {"escapes \\u0000 and a surrogate pair", json,
       R"({"id":"\u0000\ud83d\ude00\n\"","url":"u","body":"","path":"p","action":1})", 200, ""},
      {"a member name written with an escape", json,
       R"({"\u0069d":"a","url":"u","body":"","path":"p","action":1})", 200, ""},
      {"lone leading surrogate", json, R"({"id":"\ud800","url":"u","body":"","path":"p","action":1})", 400,
       parse_error},
      {"lone trailing surrogate", json, R"({"id":"\udc00","url":"u","body":"","path":"p","action":1})", 400,
       parse_error},
      {"empty body", json, "", 400, parse_error},
      {"whitespace only", json, " \n", 400, parse_error},
      {"cut short", json, R"({"id":"a","url":)", 400, parse_error},
      {"trailing comma", json, with_action("1,"), 400, parse_error},
      {"comment", json, "/**/" + valid, 400, parse_error},
      {"trailing characters", json, valid + " x", 400, parse_error},
      {"two objects", json, valid + valid, 400, parse_error},
      {"nesting 129 deep", json,
       with_action("1").insert(1, "\"x\":" + std::string(128, '[') + std::string(128, ']') + ","), 400,
       parse_error},
      {"nesting 128 deep in an unknown member", json,
       with_action("1").insert(1, "\"x\":" + std::string(127, '[') + std::string(127, ']') + ","), 200, ""},
      // The first problem in the body wins: a misfit met before a syntax error is reported as such.
      {"duplicate before a syntax error", json, R"({"id":"a","id":"b",!})", 422, fit_error},
      {"wrong type before a syntax error", json, R"({"action":"1",!})", 422, fit_error},
      {"syntax error before a missing member", json, R"({"id":"a",!})", 400, parse_error},
      {"missing member before trailing characters", json, "{} x", 422, fit_error},
      {"top-level string cut short", json, R"("abc)", 400, parse_error},
      {"text/plain", "text/plain", valid, 415, type_error},
      {"no content type", std::nullopt, valid, 415, type_error},
      {"empty content type", "", valid, 415, type_error},
      {"charset parameter", "application/json; charset=utf-8", valid, 200, ""},
      {"quoted parameter", "application/json;charset=\"utf-8\" ; x=y;", valid, 200, ""},
      {"+json suffix", "application/vnd.x+json", valid, 200, ""},
      {"upper case", "APPLICATION/JSON", valid, 200, ""},
      {"mixed case suffix", "Application/Problem+JSON", valid, 200, ""},
      {"text/json", "text/json", valid, 415, type_error},
      {"subtype only a suffix", "application/+json", valid, 415, type_error},
      {"json as a prefix", "application/jsonp", valid, 415, type_error},
      {"no subtype", "application/", valid, 415, type_error},
      {"malformed parameter", "application/json; charset", valid, 415, type_error},
      {"unterminated quoted parameter", "application/json; a=\"b", valid, 415, type_error},
      {"415 before the body is looked at", "text/plain", "not json", 415, type_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = portwick::model::read_request_body(post(c.content_type, c.body));
    if (c.status == 200) {
      EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().text);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_TRUE(read.error().text.starts_with(c.text)) << read.error().text;
    if (c.status == 415) {
      EXPECT_EQ(read.error().text, c.text);
    } else {
      // Every detail ends with the position where reading stopped.
      EXPECT_NE(read.error().text.find(" at line "), std::string::npos) << read.error().text;
    }
  }
}

TEST(RequestBodyTest, FieldsAreDecoded) {
  auto read = portwick::model::read_request_body(post(
      json,
      R"({"path":"~/f \u00e9","id":"\u0000\ud83d\ude00\n\"","url":"https://x/","body":"k=v","action":-128})"));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(read->id, std::string("\0\xF0\x9F\x98\x80\n\"", 7));
  EXPECT_EQ(read->url, "https://x/");
  EXPECT_EQ(read->body, "k=v");
  EXPECT_EQ(read->path, "~/f \xC3\xA9");
  EXPECT_EQ(read->action, -128);

  auto top = portwick::model::read_request_body(post(json, with_action("127")));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->action, 127);
}

TEST(RequestBodyTest, DetailNamesTheMemberAndThePosition) {
  struct Detail {
    std::string body;
    std::string text;
  };
  const Detail details[] = {
      {R"({"id":"a","url":"u","path":"p","action":1})",
       std::string(fit_error) + "missing member \"body\" at line 1 column 42"},
      {"{\n  \"id\": \"a\",\n  \"id\": \"b\"}",
       std::string(fit_error) + "duplicate member \"id\" at line 3 column 6"},
      {with_action("128"),
       std::string(fit_error) +
           "invalid value for member \"action\": the integer 128, expected an integer from -128 "
           "to 127 at line 1 column 53"},
      {with_action("1.0"),
       std::string(fit_error) +
           "invalid type for member \"action\": the number 1.0, expected an integer from -128 to "
           "127 at line 1 column 53"},
      {with_action("\"1\""),
       std::string(fit_error) +
           "invalid type for member \"action\": a string, expected an integer from -128 to 127 "
           "at line 1 column 53"},
      {R"({"id":null})", std::string(fit_error) +
                             "invalid type for member \"id\": null, expected a string at line 1 column 10"},
      {"[]",
       std::string(fit_error) + "invalid type for the body: an array, expected an object at line 1 column 1"},
      {"", std::string(parse_error) + "unexpected end of the body at line 1 column 1"},
      {"{\"id\":\n\"a\" x", std::string(parse_error) + "syntax error at line 2 column 5"},
      {valid + "\n}", std::string(parse_error) + "trailing characters at line 2 column 1"},
  };
  for (const auto& d : details) {
    SCOPED_TRACE(d.body);
    auto read = portwick::model::read_request_body(post(json, d.body));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, d.text);
  }
}

TEST(ProgressRequestBodyTest, ReadsTheIdentifier) {
  auto empty_id = portwick::model::read_progress_request_body(post(json, R"({"id":""})"));
  ASSERT_TRUE(empty_id.has_value());
  EXPECT_EQ(empty_id->id, "");

  auto with_extra = portwick::model::read_progress_request_body(post(json, R"({"action":"x","id":"ABC"})"));
  ASSERT_TRUE(with_extra.has_value());
  EXPECT_EQ(with_extra->id, "ABC");

  auto plain = portwick::model::read_progress_request_body(post("text/plain", R"({"id":"a"})"));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().status, 415u);

  auto missing = portwick::model::read_progress_request_body(post(json, R"({"ID":"a"})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, std::string(fit_error) + "missing member \"id\" at line 1 column 10");
}

TEST(BodyRejectionTest, RepliesWithPlainText) {
  auto read = portwick::model::read_request_body(post(json, "{"));
  ASSERT_FALSE(read.has_value());
  web::Response reply = read.error().reply();
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.headers[web::http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, read.error().text);
}

TEST(ReplyTest, BodiesByteForByte) {
  struct Written {
    Response response;
    std::string json;
  };
  const Written written[] = {
      {Response::progress(std::nullopt, 0, ProgressResponseStatus::Queued),
       R"({"total":null,"downloaded":0,"status":"Queued"})"},
      {Response::progress(1048576, 524288, ProgressResponseStatus::Active),
       R"({"total":1048576,"downloaded":524288,"status":"Active"})"},
      {Response::progress(std::nullopt, std::nullopt, ProgressResponseStatus::Unknown),
       R"({"total":null,"downloaded":null,"status":"Unknown"})"},
      {Response::progress(0, 0, ProgressResponseStatus::Complete),
       R"({"total":0,"downloaded":0,"status":"Complete"})"},
      {Response::progress(18446744073709551615u, 18446744073709551615u, ProgressResponseStatus::Complete),
       R"({"total":18446744073709551615,"downloaded":18446744073709551615,"status":"Complete"})"},
      {Response::error("Missing or invalid authorization header"),
       R"({"error":"Missing or invalid authorization header"})"},
      {Response::success(), R"({"body":"","success":true})"},
      {Response{Response::Outcome{"x", false}}, R"({"body":"x","success":false})"},
      {Response::error("say \"hi\"\\ \b\f\n\r\t\x01\x1f\x7f"),
       R"({"error":"say \"hi\"\\ \b\f\n\r\t\u0001\u001f)"
       "\x7f\"}"},
      {Response::error(std::string("nul\0end", 7)), R"({"error":"nul\u0000end"})"},
      {Response::error("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 /"),
       "{\"error\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 /\"}"},
      // One U+FFFD for each maximal subpart of an ill-formed sequence: the cut sequence E2 82 is one, and so
      // is each byte that can start no sequence.
      {Response::error("bad \xFF byte, cut \xE2\x82"),
       "{\"error\":\"bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\"}"},
      {Response::error("cut \xF0\x9F\x98"
                       "A, overlong \xC0\xAF"),
       "{\"error\":\"cut \xEF\xBF\xBD"
       "A, overlong \xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& w : written) {
    EXPECT_EQ(portwick::model::to_json(w.response), w.json);
  }
  EXPECT_EQ(portwick::model::to_json(portwick::model::EchoResponse{"2.2.0"}), R"({"version":"2.2.0"})");
}

TEST(ReplyTest, JsonContentType) {
  web::Response r = portwick::model::reply(417, Response::error("e"));
  EXPECT_EQ(r.status, 417u);
  EXPECT_EQ(r.headers[web::http::field::content_type], "application/json");
  EXPECT_EQ(r.body, R"({"error":"e"})");
}

}  // namespace
