#include "src/model/presigned_fields.hpp"

#include <array>
#include <boost/json/parse_options.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lib/text/position.hpp"

namespace portwick::model {

namespace {

// The layout limit: a decimal point more than this many digits right of the first digit (or more than
// kSmallest left of it) gives the exponent form.
constexpr int kLargest = 16;
constexpr int kSmallest = -5;

void append_json(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      out += double_text(value.get_double());
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const boost::json::value& item : value.get_array()) {
        if (!first) {
          out += ',';
        }
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const boost::json::key_value_pair& member : value.get_object()) {
        if (!first) {
          out += ',';
        }
        first = false;
        out += boost::json::serialize(member.key());
        out += ':';
        append_json(out, member.value());
      }
      out += '}';
      return;
    }
    default:
      // Strings, integers, booleans and null: the library's text is already the compact one.
      out += boost::json::serialize(value);
      return;
  }
}

// The presigned fields, in the order they are copied into the form.
constexpr std::array<std::string_view, 5> kPresignedFields = {"key", "AWSAccessKeyId", "x-amz-security-token",
                                                              "policy", "signature"};

// The value of a presigned field: its compact JSON text without any leading or trailing '"'.
std::string field_text(const boost::json::value& value) {
  const std::string json = compact_json(value);
  const std::size_t begin = json.find_first_not_of('"');
  if (begin == std::string::npos) {
    return std::string();
  }
  const std::size_t end = json.find_last_not_of('"');
  return json.substr(begin, end - begin + 1);
}

// "syntax error at line 2 column 5": the reader's message and where in the text it stopped.
std::string parse_error_text(std::string_view text, std::size_t consumed,
                             const boost::system::error_code& ec) {
  return ec.message() + text::at_line_column(text, consumed);
}

std::string_view kind_name(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::array:
      return "an array";
    case boost::json::kind::string:
      return "a string";
    case boost::json::kind::bool_:
      return "a boolean";
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::object:
      return "an object";
    default:
      return "a number";
  }
}

// Whether `value` holds, at any depth, a number that the reader took out of range (1e400 becomes an
// infinity, which has no JSON text).
bool holds_infinity(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(value.get_double());
    case boost::json::kind::array:
      for (const boost::json::value& item : value.get_array()) {
        if (holds_infinity(item)) {
          return true;
        }
      }
      return false;
    case boost::json::kind::object:
      for (const boost::json::key_value_pair& member : value.get_object()) {
        if (holds_infinity(member.value())) {
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

std::string compact_json(const boost::json::value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::string double_text(double number) {
  if (!std::isfinite(number)) {
    return boost::json::serialize(boost::json::value(number));
  }
  // The shortest digits that read back as `number`, in scientific form: "-1.2345e+02".
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') {
      digits += c;
    }
  }
  const int length = static_cast<int>(digits.size());
  // The value is 0.<digits> times 10 to the power of `point`: the decimal point sits after `point` digits.
  const int point = exponent + 1;

  if (point >= length && point <= kLargest) {
    // Integral: 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= kLargest) {
    // 1234e-2 -> 12.34
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (point > kSmallest && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e30, 1.234e33, 1e-6
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

boost::system::result<std::vector<PresignedField>, std::string> read_presigned_fields(std::string_view body) {
  boost::json::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t consumed = parser.write(body.data(), body.size(), ec);
  if (!ec) {
    parser.finish(ec);
  }
  if (ec) {
    return parse_error_text(body, consumed, ec);
  }
  const boost::json::value value = parser.release();
  if (!value.is_object()) {
    return "expected a JSON object, not " + std::string(kind_name(value));
  }
  // The parser keeps the last value of a repeated key.
  const boost::json::object& map = value.get_object();
  std::vector<PresignedField> fields;
  for (const std::string_view name : kPresignedFields) {
    if (const boost::json::value* v = map.if_contains(name)) {
      if (holds_infinity(*v)) {
        return "number out of range in the field " + std::string(name);
      }
      fields.push_back({name, field_text(*v)});
    }
  }
  return fields;
}

}  // namespace portwick::model
