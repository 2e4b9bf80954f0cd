#include "lib/web/json_body.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <cstddef>
#include <limits>
#include <optional>

#include "lib/text/position.hpp"

namespace web {

namespace {

namespace json = boost::json;

constexpr std::string_view unsupported_type_text = "Expected request with `Content-Type: application/json`";
constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view fit_prefix = "Failed to deserialize the JSON body into the target type: ";

// Deeper nesting is refused rather than followed: the parser descends by recursion.
constexpr std::size_t max_depth = 128;
// Numbers quoted in a message are cut to this many characters.
constexpr std::size_t max_quoted_number = 40;
constexpr std::size_t max_members = 64;

// ---- positions and messages ----

std::string parse_detail(const json::error_code& ec) {
  if (ec == json::error::incomplete) {
    return "unexpected end of the body";
  }
  if (ec == json::error::too_deep) {
    return "nesting deeper than " + std::to_string(max_depth) + " levels";
  }
  if (ec == json::error::illegal_leading_surrogate || ec == json::error::illegal_trailing_surrogate ||
      ec == json::error::expected_utf16_escape) {
    return "lone surrogate in a \\u escape";
  }
  if (ec == json::error::expected_hex_digit) {
    return "invalid \\u escape";
  }
  if (ec == json::error::exponent_overflow) {
    return "number exponent out of range";
  }
  return ec.message();
}

std::string quoted_number(std::string_view text) {
  if (text.size() <= max_quoted_number) {
    return std::string(text);
  }
  return std::string(text.substr(0, max_quoted_number)) + "...";
}

std::string expected_text(const JsonMember& member) {
  if (member.kind == JsonMember::Kind::String) {
    return "a string";
  }
  return "an integer from " + std::to_string(member.min) + " to " + std::to_string(member.max);
}

// ---- the streaming reader ----

// Receives the parser's events. Tracks the nesting depth: depth 1 is the body's own object, whose keys name
// members and whose values fill fields; everything deeper belongs to a skipped member. The first value that
// does not fit stops the parse (the handler returns false) with the detail kept in `misfit`.
class RecordHandler {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  RecordHandler(std::span<const JsonMember> schema, std::vector<JsonField>& fields)
      : schema_(schema), fields_(fields) {
    for (const auto& member : schema_) {
      longest_name_ = std::max(longest_name_, member.name.size());
    }
  }

  std::optional<std::string> misfit;
  // Where the misfit's token ends, relative to where the parser stopped: the parser stops on a string's
  // closing quote, on the first byte of a literal and after a number's last digit.
  int misfit_shift = 0;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) {
    misfit_shift = 0;
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (!value_fits("an object", ec)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool on_object_end(std::size_t, json::error_code& ec) {
    misfit_shift = 0;
    --depth_;
    if (depth_ != 0) {
      return true;
    }
    for (std::size_t i = 0; i < schema_.size(); ++i) {
      if (schema_[i].required && (seen_ & (std::uint64_t{1} << i)) == 0) {
        return fail("missing member \"" + std::string(schema_[i].name) + "\"", ec);
      }
    }
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    misfit_shift = 0;
    if (!value_fits("an array", ec)) {
      return false;
    }
    ++depth_;
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    append_key(part);
    return true;
  }

  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    misfit_shift = 0;
    if (depth_ != 1) {
      return true;
    }
    append_key(part);
    member_ = -1;
    if (!key_too_long_) {
      for (std::size_t i = 0; i < schema_.size(); ++i) {
        if (schema_[i].name == key_) {
          member_ = static_cast<int>(i);
          break;
        }
      }
    }
    key_.clear();
    key_too_long_ = false;
    if (member_ < 0) {
      return true;
    }
    auto bit = std::uint64_t{1} << member_;
    if ((seen_ & bit) != 0) {
      return fail("duplicate member \"" + std::string(schema_[member_].name) + "\"", ec);
    }
    seen_ |= bit;
    fields_[member_].present = true;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (const JsonMember* m = value_member(); m != nullptr && m->kind == JsonMember::Kind::String) {
      fields_[member_].text.append(part.data(), part.size());
    }
    return true;
  }

  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    misfit_shift = 0;
    if (depth_ == 0) {
      return fail("invalid type for the body: a string, expected an object", ec);
    }
    const JsonMember* m = value_member();
    member_done();
    if (m == nullptr) {
      return true;
    }
    if (m->kind != JsonMember::Kind::String) {
      return fail(type_text(*m, "a string"), ec);
    }
    fields_[index_of(m)].text.append(part.data(), part.size());
    return true;
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    if (depth_ <= 1) {
      keep_number_part(part);
    }
    return true;
  }

  bool on_int64(std::int64_t value, json::string_view last, json::error_code& ec) {
    return on_number(last, ec,
                     [&](const JsonMember& m, std::string_view, bool) -> std::optional<std::string> {
                       if (value < m.min || value > m.max) {
                         return value_text(m, "the integer " + std::to_string(value));
                       }
                       fields_[index_of(&m)].integer = value;
                       return std::nullopt;
                     });
  }

  bool on_uint64(std::uint64_t value, json::string_view last, json::error_code& ec) {
    // Above the signed 64-bit range, so outside any member's range.
    return on_number(last, ec,
                     [&](const JsonMember& m, std::string_view, bool) -> std::optional<std::string> {
                       return value_text(m, "the integer " + std::to_string(value));
                     });
  }

  bool on_double(double, json::string_view last, json::error_code& ec) {
    return on_number(
        last, ec,
        [&](const JsonMember& m, std::string_view text, bool integer_form) -> std::optional<std::string> {
          // An integer too large for 64 bits arrives here too: it is out of range, not of the wrong type.
          if (integer_form) {
            return value_text(m, "the integer " + quoted_number(text));
          }
          return type_text(m, "the number " + quoted_number(text));
        });
  }

  bool on_bool(bool value, json::error_code& ec) {
    misfit_shift = value ? 3 : 4;
    return value_fits(value ? "the boolean true" : "the boolean false", ec);
  }

  bool on_null(json::error_code& ec) {
    misfit_shift = 3;
    return value_fits("null", ec);
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // The member whose value is being read, or null when the value is skipped (or nested in one).
  const JsonMember* value_member() const {
    if (depth_ != 1 || member_ < 0) {
      return nullptr;
    }
    return &schema_[member_];
  }

  std::size_t index_of(const JsonMember* m) const { return static_cast<std::size_t>(m - schema_.data()); }

  // A member's value has been read in full (scalars) or entered (containers).
  void member_done() {
    if (depth_ == 1) {
      member_ = -1;
    }
  }

  std::string type_text(const JsonMember& m, std::string_view found) const {
    return "invalid type for member \"" + std::string(m.name) + "\": " + std::string(found) + ", expected " +
           expected_text(m);
  }

  std::string value_text(const JsonMember& m, std::string_view found) const {
    return "invalid value for member \"" + std::string(m.name) + "\": " + std::string(found) + ", expected " +
           expected_text(m);
  }

  bool fail(std::string detail, json::error_code& ec) {
    misfit = std::move(detail);
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }

  // A value other than a number or string: an object or array as it opens, or a boolean or null.
  bool value_fits(std::string_view found, json::error_code& ec) {
    if (depth_ == 0) {
      return fail("invalid type for the body: " + std::string(found) + ", expected an object", ec);
    }
    const JsonMember* m = value_member();
    member_done();
    if (m != nullptr) {
      return fail(type_text(*m, found), ec);
    }
    return true;
  }

  // A number has been read in full: `last` is its final piece. `check_integer(member, text, integer_form)`
  // judges it for an Integer member and returns the misfit detail, if any.
  template <class CheckInteger>
  bool on_number(json::string_view last, json::error_code& ec, CheckInteger check_integer) {
    misfit_shift = -1;
    if (depth_ <= 1) {
      keep_number_part(last);
    }
    std::string text = std::move(number_);
    const bool integer_form = number_integer_form_;
    number_.clear();
    number_integer_form_ = true;
    if (depth_ == 0) {
      std::string found = (integer_form ? "the integer " : "the number ") + quoted_number(text);
      return fail("invalid type for the body: " + found + ", expected an object", ec);
    }
    const JsonMember* m = value_member();
    member_done();
    if (m == nullptr) {
      return true;
    }
    if (m->kind != JsonMember::Kind::Integer) {
      std::string found = (integer_form ? "the integer " : "the number ") + quoted_number(text);
      return fail(type_text(*m, found), ec);
    }
    if (auto detail = check_integer(*m, text, integer_form)) {
      return fail(std::move(*detail), ec);
    }
    return true;
  }

  // Keeps the start of the number's text for messages, and whether it has the integer form (neither a
  // fraction nor an exponent).
  void keep_number_part(json::string_view part) {
    if (part.find_first_of(".eE") != json::string_view::npos) {
      number_integer_form_ = false;
    }
    if (number_.size() <= max_quoted_number) {
      number_.append(part.data(), std::min(part.size(), max_quoted_number + 1));
    }
  }

  void append_key(json::string_view part) {
    if (depth_ != 1 || key_too_long_) {
      return;
    }
    // A key longer than every member name can match none: stop keeping it.
    if (key_.size() + part.size() > longest_name_) {
      key_too_long_ = true;
      key_.clear();
      return;
    }
    key_.append(part.data(), part.size());
  }

  std::span<const JsonMember> schema_;
  std::vector<JsonField>& fields_;
  std::size_t longest_name_ = 0;
  std::size_t depth_ = 0;
  int member_ = -1;  // member whose value comes next at depth 1, or -1 to skip it
  std::uint64_t seen_ = 0;
  std::string key_;
  bool key_too_long_ = false;
  std::string number_;  // start of the number being read at depth 0 or 1, for messages
  bool number_integer_form_ = true;
};

}  // namespace

Response BodyRejection::reply() const {
  return Response::text(status, text);
}

boost::system::result<std::vector<JsonField>, BodyRejection> read_json_record(
    std::string_view body, std::span<const JsonMember> schema) {
  std::vector<JsonField> fields(std::min(schema.size(), max_members));
  json::parse_options options;
  options.max_depth = max_depth;
  json::basic_parser<RecordHandler> parser(options, schema.first(fields.size()), fields);
  json::error_code ec;
  std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (const auto& handler = parser.handler(); handler.misfit) {
    const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(used) + handler.misfit_shift);
    return BodyRejection{422, std::string(fit_prefix) + *handler.misfit + text::at_line_column(body, at)};
  }
  if (ec) {
    return BodyRejection{400,
                         std::string(parse_prefix) + parse_detail(ec) + text::at_line_column(body, used)};
  }
  if (used != body.size()) {
    return BodyRejection{
        400, std::string(parse_prefix) + "trailing characters" + text::at_line_column(body, used)};
  }
  return fields;
}

boost::system::result<std::vector<JsonField>, BodyRejection> read_json_body(
    const Request& request, std::span<const JsonMember> schema) {
  auto content_type = request.headers.find(http::field::content_type);
  if (content_type == request.headers.end() || !is_json_content_type(content_type->value())) {
    return BodyRejection{415, std::string(unsupported_type_text)};
  }
  return read_json_record(request.body, schema);
}

}  // namespace web
