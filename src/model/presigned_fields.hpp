// The presigned fields of an upload as the caller's JSON text gives them, and the text of each value as it
// goes into the upload's form: compact JSON, with non-integer numbers in their shortest round-trip decimal
// form.
#pragma once

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace portwick::model {

// Compact JSON text of `value` (no white space between tokens). Strings and object keys are written with
// the standard JSON escapes; integers in plain decimal; other numbers as double_text gives them.
std::string compact_json(const boost::json::value& value);

// The shortest decimal text that reads back as exactly `number`, laid out the way common JSON writers do
// (Ryu's layout, as serde_json writes doubles):
//   - integral values below 1e16 in plain form with ".0" kept: 1.0, 100.0, -0.0, 1000000000000000.0;
//   - other values whose decimal point falls within 16 digits of the first digit: 1.5, 0.001234, 0.00001;
//   - everything else in exponent form, without "+" or leading zeros in the exponent: 1e16, 1.5e300,
//     1e-6, 5e-324.
// Infinities (which the reader makes of numbers out of range, such as 1e400) have no decimal form: they are
// written as "Infinity" and "-Infinity", as the JSON library writes them.
std::string double_text(double number);

// One presigned field as copied into the form.
struct PresignedField {
  std::string_view name;  // one of the five names (static storage)
  std::string value;
};

// Reads `body` as a JSON object and returns the presigned fields it holds, in the fixed order. Each value is
// its compact JSON text with every leading and trailing '"' removed: a string keeps its escapes
// ("a\\b" gives a\\b), 5 gives 5, true gives true, and other numbers take their shortest form that reads
// back as the same value (1.5 gives 1.5, 1e2 gives 100.0, 1e300 gives 1e300; see double_text). Fails with the
// reader's error text ("syntax error at line 1 column 3", "expected a JSON object, not an array") when `body`
// is not one object (white space around it aside), and with "number out of range in the field <name>" when
// a field copied into the form holds a number beyond the range of a double (1e400): its digits are lost
// once read, and what would stand for it ("Infinity") is no JSON, so such a form is never sent.
boost::system::result<std::vector<PresignedField>, std::string> read_presigned_fields(std::string_view body);

}  // namespace portwick::model
