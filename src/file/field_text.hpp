// The text of a presigned field value as it goes into the upload's form: compact JSON, with non-integer
// numbers in their shortest round-trip decimal form.
#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace portwick::file {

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

}  // namespace portwick::file
