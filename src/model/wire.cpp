/*
 * Converts between the API's records and JSON text. Request bodies are read against a table of
 * expected members, and the values are then picked up by their position in that table; a rejection
 * is handed back to the caller in place of a record. Replies are built by appending to one string,
 * with member names as literals and free text passed through the JSON escaper. The reply()
 * overloads wrap that text in an HTTP response with the given status.
 */
#include "src/model/wire.hpp"

#include <array>
#include <charconv>
#include <utility>

#include "lib/text/escape.hpp"

namespace portwick::model {

namespace {

// The order is fixed by read_request_body, which takes the values by index 0 to 4. The bounds of
// "action" are those of std::int8_t, so the narrowing cast there loses nothing.
constexpr std::array<web::JsonMember, 5> request_members = {
    web::JsonMember::string("id"),
    web::JsonMember::string("url"),
    web::JsonMember::string("body"),
    web::JsonMember::string("path"),
    web::JsonMember::integer("action", -128, 127),
};

constexpr std::array<web::JsonMember, 1> progress_members = {web::JsonMember::string("id")};

void append_unsigned(std::string& out, std::uint64_t value) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
  // cannot run out of room and `ec` needs no check.
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), end);
}

void append_count(std::string& out, const std::optional<std::uint64_t>& value) {
  if (value) {
    append_unsigned(out, *value);
  } else {
    out += "null";
  }
}

// Visitor with one overload for each form of the reply; a form added to the variant needs one here
// too, or std::visit does not compile.
struct FormWriter {
  std::string& out;

  void operator()(const Response::Progress& p) const {
    out += "{\"total\":";
    append_count(out, p.total);
    out += ",\"downloaded\":";
    append_count(out, p.downloaded);
    out += ",\"status\":\"";
    // Goes in unescaped: status_name returns only fixed plain words.
    out += status_name(p.status);
    out += '"';
    // A total of 10, no downloaded count, Active and an ending of false without error give
    // {"total":10,"downloaded":null,"status":"Active","ended":false,"error":null}. Without an
    // ending the object closes after "status".
    if (p.ending) {
      out += p.ending->ended ? ",\"ended\":true,\"error\":" : ",\"ended\":false,\"error\":";
      if (p.ending->error) {
        text::append_json_string(out, *p.ending->error);
      } else {
        out += "null";
      }
    }
    out += '}';
  }
  void operator()(const Response::Error& e) const {
    out += "{\"error\":";
    text::append_json_string(out, e.error);
    out += '}';
  }
  void operator()(const Response::Outcome& o) const {
    out += "{\"body\":";
    text::append_json_string(out, o.body);
    out += o.success ? ",\"success\":true}" : ",\"success\":false}";
  }
};

}  // namespace

std::string_view status_name(ProgressResponseStatus status) {
  switch (status) {
    case ProgressResponseStatus::Queued:
      return "Queued";
    case ProgressResponseStatus::Active:
      return "Active";
    case ProgressResponseStatus::Complete:
      return "Complete";
    // Leaves the switch to share the final return with values outside the enumerators.
    case ProgressResponseStatus::Unknown:
      break;
  }
  return "Unknown";
}

std::string to_json(const Response& response) {
  std::string out;
  out.reserve(64);
  // The visitor holds a reference to `out`, so the temporary writes straight into the string
  // returned.
  std::visit(FormWriter{out}, response.form);
  return out;
}

std::string to_json(const EchoResponse& response) {
  std::string out = "{\"version\":";
  text::append_json_string(out, response.version);
  out += '}';
  return out;
}

std::string to_json(const AcceptedResponse& response) {
  std::string out = "{\"id\":";
  text::append_json_string(out, response.id);
  out += '}';
  return out;
}

std::string to_json(const CancelResponse& response) {
  std::string out = "{\"cancelled\":";
  append_unsigned(out, response.cancelled);
  out += '}';
  return out;
}

web::Response reply(unsigned status, const CancelResponse& response) {
  return web::Response::json(status, to_json(response));
}

web::Response reply(unsigned status, const Response& response) {
  return web::Response::json(status, to_json(response));
}

web::Response reply(unsigned status, const EchoResponse& response) {
  return web::Response::json(status, to_json(response));
}

boost::system::result<RequestBody, web::BodyRejection> read_request_body(const web::Request& request) {
  auto fields = web::read_json_body(request, request_members);
  if (!fields) {
    return fields.error();
  }
  auto& f = *fields;
  // Moves the texts out of the reader's result, which is not used again.
  return RequestBody{std::move(f[0].text), std::move(f[1].text), std::move(f[2].text), std::move(f[3].text),
                     static_cast<std::int8_t>(f[4].integer)};
}

boost::system::result<ProgressRequestBody, web::BodyRejection> read_progress_request_body(
    const web::Request& request) {
  auto fields = web::read_json_body(request, progress_members);
  if (!fields) {
    return fields.error();
  }
  return ProgressRequestBody{std::move((*fields)[0].text)};
}

}  // namespace portwick::model
