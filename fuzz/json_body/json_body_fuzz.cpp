// Fuzz target for the JSON body extractor with the two request bodies of the relay API (the body of POST
// "/request" and of POST "/progress"), read as the routes read them. The data is a request body.
//
// Checked for each body type besides the sanitizers:
// - a refusal is a 400 or a 422 with its fixed prefix, and its position names a byte of the body (or the
//   one past its end);
// - a 400 (syntax) is given only to a body that Boost.JSON's own parser, with the same depth limit, refuses
//   as well;
// - an accepted body is one JSON object whose members have exactly the values read (strings decoded,
//   integers within range);
// - the values read, written back as a new JSON object (members in reverse order, after an unknown member
//   holding a nested value), are read again to the same values.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/support/position.hpp"
#include "lib/web/json_body.hpp"
#include "src/model/wire.hpp"

namespace {

namespace json = boost::json;

constexpr std::string_view parse_prefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view fit_prefix = "Failed to deserialize the JSON body into the target type: ";
constexpr std::size_t max_depth = 128;

// The members of a body read, by name, as JSON values.
using Members = std::vector<std::pair<std::string_view, json::value>>;

Members members_of(const portwick::model::RequestBody& body) {
  return {{"id", json::value(body.id)},
          {"url", json::value(body.url)},
          {"body", json::value(body.body)},
          {"path", json::value(body.path)},
          {"action", json::value(static_cast<std::int64_t>(body.action))}};
}

Members members_of(const portwick::model::ProgressRequestBody& body) {
  return {{"id", json::value(body.id)}};
}

[[noreturn]] void fail(const char* what, std::string_view body, std::string_view detail = {}) {
  std::fprintf(stderr, "json_body_fuzz: %s\n  detail: %.*s\n  body (%zu bytes): %.*s\n", what,
               static_cast<int>(detail.size()), detail.data(), body.size(), static_cast<int>(body.size()),
               body.data());
  std::abort();
}

web::Request json_request(std::string body) {
  web::Request request;
  request.method = web::http::verb::post;
  request.headers.set(web::http::field::content_type, "application/json");
  request.body = std::move(body);
  return request;
}

// The line and column at the end of a refusal text; false when it does not end that way.
bool read_position(std::string_view text, std::size_t& line, std::size_t& column) {
  const std::size_t at = text.rfind(" at line ");
  if (at == std::string_view::npos) {
    return false;
  }
  const std::string tail(text.substr(at));
  char extra = 0;
  unsigned long long l = 0;
  unsigned long long c = 0;
  if (std::sscanf(tail.c_str(), " at line %llu column %llu%c", &l, &c, &extra) != 2) {
    return false;
  }
  line = l;
  column = c;
  return true;
}

void check_refusal(std::string_view body, const web::BodyRejection& refusal) {
  const std::string_view text = refusal.text;
  if (refusal.status == 400) {
    if (!text.starts_with(parse_prefix)) {
      fail("a 400 without its prefix", body, text);
    }
  } else if (refusal.status == 422) {
    if (!text.starts_with(fit_prefix)) {
      fail("a 422 without its prefix", body, text);
    }
  } else {
    fail("a refusal other than 400 and 422", body, text);
  }
  std::size_t line = 0;
  std::size_t column = 0;
  if (!read_position(text, line, column)) {
    fail("a refusal without its position", body, text);
  }
  if (const std::string fault = fuzz::position_fault(body, "body", line, column); !fault.empty()) {
    fail(fault.c_str(), body, text);
  }
  if (refusal.status == 400) {
    json::parse_options options;
    options.max_depth = max_depth;
    json::error_code ec;
    json::parse(body, ec, {}, options);
    if (!ec) {
      fail("a syntax refusal of a body that Boost.JSON reads", body, text);
    }
  }
}

// An accepted body: Boost.JSON reads it as one object holding these members with these values; written
// back, the values read the same again through `read`.
template <class Read>
void check_accepted(std::string_view body, const Members& members, Read read) {
  json::parse_options options;
  options.max_depth = max_depth;
  json::error_code ec;
  const json::value document = json::parse(body, ec, {}, options);
  if (ec || !document.is_object()) {
    fail("an accepted body that is not one JSON object", body);
  }
  for (const auto& [name, value] : members) {
    const json::value* found = document.get_object().if_contains(name);
    // Integers compare by value whichever of the signed and unsigned forms the parser chose.
    const bool same =
        found != nullptr &&
        (*found == value || (found->is_uint64() && value.is_int64() && value.get_int64() >= 0 &&
                             found->get_uint64() == static_cast<std::uint64_t>(value.get_int64())));
    if (!same) {
      fail("a member read differently", body, name);
    }
  }

  json::object rewritten;
  rewritten["unknown"] = json::parse(R"({"id":[1,{"url":null}],"action":"x"})");
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    rewritten[it->first] = it->second;
  }
  const std::string text = json::serialize(rewritten);
  auto again = read(json_request(text));
  if (!again) {
    fail("the values written back are refused", text, again.error().text);
  }
  if (members_of(*again) != members) {
    fail("the values written back read differently", text);
  }
}

template <class Read>
void check(std::string_view body, Read read) {
  auto result = read(json_request(std::string(body)));
  if (result) {
    check_accepted(body, members_of(*result), read);
  } else {
    check_refusal(body, result.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  check(body, [](const web::Request& r) { return portwick::model::read_request_body(r); });
  check(body, [](const web::Request& r) { return portwick::model::read_progress_request_body(r); });
  return 0;
}
