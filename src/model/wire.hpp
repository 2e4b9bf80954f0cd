// The bodies of the relay API: the two request bodies the web page sends, the reply envelope with its three
// forms, the progress status names and the echo reply; how request bodies are read and replies written.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lib/web/json_body.hpp"
#include "lib/web/message.hpp"

namespace portwick::model {

// Body of POST "/request". Every member is required.
struct RequestBody {
  std::string id;          // transfer identifier, key of the progress registry
  std::string url;         // download source, or upload endpoint
  std::string body;        // upload: the presigned form fields as text
  std::string path;        // local file: download target or upload source
  std::int8_t action = 0;  // 1 download, 2 upload; other values are refused by the handler
};

// Body of POST "/progress".
struct ProgressRequestBody {
  std::string id;
};

enum class ProgressResponseStatus : unsigned char { Unknown = 0, Queued = 1, Active = 2, Complete = 3 };

// "Unknown", "Queued", "Active" or "Complete".
std::string_view status_name(ProgressResponseStatus status);

// The reply envelope of "/request" and "/progress": exactly one of three forms, told apart by their members.
struct Response {
  // For a transfer started asynchronously, what follows the three progress members:
  // "ended" (false while waiting or running) and "error" (the failure's text, or null).
  struct Ending {
    bool ended = false;
    std::optional<std::string> error;
  };
  // {"total":..,"downloaded":..,"status":..}; an absent count is written as null. With `ending`, the
  // members "ended" and "error" follow.
  struct Progress {
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> downloaded;
    ProgressResponseStatus status = ProgressResponseStatus::Unknown;
    std::optional<Ending> ending;
  };
  // {"error":..}
  struct Error {
    std::string error;
  };
  // {"body":..,"success":..}
  struct Outcome {
    std::string body;
    bool success = true;
  };

  std::variant<Progress, Error, Outcome> form;

  static Response progress(std::optional<std::uint64_t> total, std::optional<std::uint64_t> downloaded,
                           ProgressResponseStatus status) {
    return {Progress{total, downloaded, status, std::nullopt}};
  }
  static Response error(std::string text) { return {Error{std::move(text)}}; }
  // The outcome of work that succeeded: empty body, success true.
  static Response success() { return {Outcome{{}, true}}; }
};

// Reply of GET "/echo": {"version":..}.
struct EchoResponse {
  std::string version;
};

// Reply of POST "/request" that started a transfer asynchronously (202): {"id":..}.
struct AcceptedResponse {
  std::string id;
};

// Reply of POST "/cancel": {"cancelled":..}, how many running transfers were stopped (0: none was running).
struct CancelResponse {
  std::uint64_t cancelled = 0;
};

// The reply texts: compact JSON, members in the order above. Strings are written as UTF-8 with the quotation
// mark, the reverse solidus and control characters escaped and everything else as it is; bytes that are not
// well-formed UTF-8 are written as U+FFFD, one for each maximal subpart of an ill-formed sequence, so that
// the reply stays UTF-8.
std::string to_json(const Response& response);
std::string to_json(const EchoResponse& response);
std::string to_json(const AcceptedResponse& response);
std::string to_json(const CancelResponse& response);

// The HTTP replies: the given status, "content-type: application/json" and the text above.
web::Response reply(unsigned status, const Response& response);
web::Response reply(unsigned status, const EchoResponse& response);
web::Response reply(unsigned status, const CancelResponse& response);

// Read a request body with the JSON extractor (content type, well-formedness, fit): the record, or the
// refusal reply to send in its place (415, 400 or 422, plain text).
boost::system::result<RequestBody, web::BodyRejection> read_request_body(const web::Request& request);
boost::system::result<ProgressRequestBody, web::BodyRejection> read_progress_request_body(
    const web::Request& request);

}  // namespace portwick::model
