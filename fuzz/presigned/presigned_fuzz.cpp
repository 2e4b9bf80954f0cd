// Fuzz target for the reading of the presigned form fields of an upload (read_presigned_fields). The data
// is the `body` text of a "/request" call.
//
// Checked besides the sanitizers:
// - the fields found are among the five presigned names, each at most once, in the fixed order, and no
//   value starts or ends with a double quote;
// - a refusal is "expected a JSON object, not ..." with the kind of value found, "number out of range in the
//   field ..." naming a presigned field, or the reader's message followed by " at line L column C" naming a
//   byte of the text (or the one past its end);
// - the values that are the text of a JSON string, written back as strings of a new object, read back as
//   the same values.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/position.hpp"
#include "src/model/presigned_fields.hpp"

namespace {

constexpr std::string_view presigned_names[] = {"key", "AWSAccessKeyId", "x-amz-security-token", "policy",
                                                "signature"};

[[noreturn]] void fail(const char* what, std::string_view text, std::string_view detail = {}) {
  std::fprintf(stderr, "presigned_fuzz: %s\n  detail: %.*s\n  text (%zu bytes): %.*s\n", what,
               static_cast<int>(detail.size()), detail.data(), text.size(), static_cast<int>(text.size()),
               text.data());
  std::abort();
}

void check_fields(std::string_view body, const std::vector<portwick::model::PresignedField>& fields) {
  std::size_t next = 0;
  for (const auto& field : fields) {
    while (next < std::size(presigned_names) && presigned_names[next] != field.name) {
      ++next;
    }
    if (next == std::size(presigned_names)) {
      fail("a field out of order, repeated or not presigned", body, field.name);
    }
    ++next;
    if (!field.value.empty() && (field.value.front() == '"' || field.value.back() == '"')) {
      fail("a value with a quote at an end", body, field.value);
    }
  }
}

void check_refusal(std::string_view body, std::string_view text) {
  constexpr std::string_view out_of_range = "number out of range in the field ";
  if (text.starts_with(out_of_range)) {
    const std::string_view name = text.substr(out_of_range.size());
    if (std::find(std::begin(presigned_names), std::end(presigned_names), name) ==
        std::end(presigned_names)) {
      fail("an out-of-range refusal naming no presigned field", body, text);
    }
    return;
  }
  constexpr std::string_view not_object = "expected a JSON object, not ";
  if (text.starts_with(not_object)) {
    const std::string_view kind = text.substr(not_object.size());
    if (kind != "an array" && kind != "a string" && kind != "a boolean" && kind != "null" &&
        kind != "a number") {
      fail("a refusal naming an unknown kind", body, text);
    }
    return;
  }
  const std::size_t at = text.rfind(" at line ");
  unsigned long long line = 0;
  unsigned long long column = 0;
  char extra = 0;
  if (at == std::string_view::npos || at == 0 ||
      std::sscanf(std::string(text.substr(at)).c_str(), " at line %llu column %llu%c", &line, &column,
                  &extra) != 2) {
    fail("a refusal without its message and position", body, text);
  }
  if (const std::string fault = fuzz::position_fault(body, "text", line, column); !fault.empty()) {
    fail(fault.c_str(), body, text);
  }
}

// Writes back the values that are a JSON string's text and reads them again.
void check_written_back(std::string_view body, const std::vector<portwick::model::PresignedField>& fields) {
  std::string text = "{";
  std::vector<const portwick::model::PresignedField*> kept;
  for (const auto& field : fields) {
    const std::string quoted = "\"" + field.value + "\"";
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(quoted, ec);
    if (ec || !value.is_string()) {
      continue;
    }
    if (!kept.empty()) {
      text += ',';
    }
    text += "\"" + std::string(field.name) + "\":" + quoted;
    kept.push_back(&field);
  }
  text += "}";
  const auto again = portwick::model::read_presigned_fields(text);
  if (!again) {
    fail("values written back are refused", body, again.error());
  }
  if (again->size() != kept.size()) {
    fail("values written back read as other fields", body, text);
  }
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if ((*again)[i].name != kept[i]->name || (*again)[i].value != kept[i]->value) {
      fail("a value written back reads differently", body, text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto fields = portwick::model::read_presigned_fields(body);
  if (!fields) {
    check_refusal(body, fields.error());
    return 0;
  }
  check_fields(body, *fields);
  check_written_back(body, *fields);
  return 0;
}
