// The JSON body extractor: reads a request's body into a flat record described by a schema (member names with
// their kinds), or yields the plain-text client error that refuses it. The body is never built into a
// document: one streaming pass over the bytes fills the record's fields and skips everything else.
//
// Refusals, in the order they are checked:
//   415 "Expected request with `Content-Type: application/json`" when the first "content-type" header is
//   missing
//       or is not "application/json" or "application/<name>+json" (type and subtype in any letter case,
//       parameters such as charset allowed);
//   400 "Failed to parse the request body as JSON: <detail>" when the body is not well-formed JSON (an empty
//       body, a syntax error, invalid UTF-8 or a lone surrogate escape inside a string, trailing characters,
//       nesting deeper than 128 levels);
//   422 "Failed to deserialize the JSON body into the target type: <detail>" when well-formed JSON does not
//   fit
//       the record: not an object, a duplicate member, a member of the wrong type, an integer out of range, a
//       missing member.
// Each detail names the member concerned (when there is one) and ends with " at line L column C" (1-based
// line and byte column): for a syntax error, the byte where parsing failed (one past the end for a body cut
// short); for a misfit, the last byte of the token that showed it (the value, the member name, the opening
// bracket of an object or array, the closing brace for a missing member).
//
// Which of 400 and 422 wins: the body is read once from its start, and the first problem met is the one
// reported. A syntax error is met where the parser finds it. A value that does not fit is met once it has
// been read: a string, number, boolean or null in full, an object or array as soon as it opens. A duplicate
// member is met when its name has been read, a missing member at the closing brace of the body's object, and
// trailing characters only after that brace. So {"id":"a","id":"b",!} gives 422 (the duplicate comes before
// the fault),
// {"id":"a",!} gives 400, {} followed by junk gives 422 (missing "id") and {"id":"a"} followed by junk gives
// 400.
//
// Members are matched by exact name; members not in the schema are skipped whatever their values; strings are
// decoded (escapes resolved, UTF-8 checked). The body size limit is not checked here: the connection refuses
// an over-long body (413) before any handler runs.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/web/json_content_type.hpp"
#include "lib/web/message.hpp"

namespace web {

// One member of a record. `name` must outlive the reads that use it (schemas are static tables).
struct JsonMember {
  enum class Kind : unsigned char { String, Integer };

  std::string_view name;
  Kind kind = Kind::String;
  std::int64_t min = 0;  // Integer: the accepted range, both ends included
  std::int64_t max = 0;
  bool required = true;  // a body without the member is refused (422, "missing member")

  static constexpr JsonMember string(std::string_view name) { return {name, Kind::String, 0, 0, true}; }
  static constexpr JsonMember integer(std::string_view name, std::int64_t min, std::int64_t max) {
    return {name, Kind::Integer, min, max, true};
  }
  // The same member, which a body may leave out. When present it is read as a required one: null or a
  // value of the wrong type is refused with the same texts.
  constexpr JsonMember optional() const {
    JsonMember m = *this;
    m.required = false;
    return m;
  }
};

// The value read for one member: `text` for a String member, `integer` for an Integer member; `present`
// tells whether the body held the member (always, for a required one).
struct JsonField {
  std::string text;
  std::int64_t integer = 0;
  bool present = false;

  // An optional member's value: none when the body left the member out.
  std::optional<std::string> optional_text() && {
    if (!present) {
      return std::nullopt;
    }
    return std::move(text);
  }
  std::optional<std::int64_t> optional_integer() const {
    if (!present) {
      return std::nullopt;
    }
    return integer;
  }
};

// A refused body: the status (415, 400 or 422) and the whole plain text of the reply.
struct BodyRejection {
  unsigned status = 0;
  std::string text;

  // The reply: this status, "content-type: text/plain; charset=utf-8" and the text.
  Response reply() const;
};

// Reads `body` as one JSON object holding every member of `schema` (at most 64 members). Returns one field
// per member, in the schema's order, or the 400/422 rejection.
boost::system::result<std::vector<JsonField>, BodyRejection> read_json_record(
    std::string_view body, std::span<const JsonMember> schema);

// Checks the request's content type (415), then reads its body with read_json_record.
boost::system::result<std::vector<JsonField>, BodyRejection> read_json_body(
    const Request& request, std::span<const JsonMember> schema);

}  // namespace web
