// Media (MIME) types: the table of types by file-name extension, and a parser for media type texts.
//
// The table is generated at build time from the system's mime.types list (Debian's media-types package);
// for an extension listed under several types, the type listed first in that file wins. Extensions are
// matched ignoring ASCII case ("PNG" finds what "png" finds).
#pragma once

#include <boost/system/result.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http_client::mime {

// The type used when an extension has no entry.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The first type that the table lists for `extension` (given without the leading "."), or none. The view
// refers to static storage.
std::optional<std::string_view> type_for_extension(std::string_view extension);

// The same, with kOctetStream when the table has no entry.
std::string_view type_for_extension_or_default(std::string_view extension);

// A parsed media type: type "/" subtype, then any number of ";" parameter (name "=" token or quoted string),
// with optional spaces and tabs around each ";". Type, subtype and parameter names are tokens (the header
// token characters). `text` is the input as given.
struct MediaType {
  std::string text;
  std::string type;
  std::string subtype;
  // Names and values as written (a quoted value keeps its quotes and escapes).
  std::vector<std::pair<std::string, std::string>> parameters;
};

// Why a text is not a media type: a short description of the first fault.
struct MediaTypeError {
  std::string text;  // "a media type needs a subtype after \"/\"", ...
};

// Parses a media type text.
boost::system::result<MediaType, MediaTypeError> parse(std::string_view text);

}  // namespace http_client::mime
