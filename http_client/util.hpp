// Small text helpers of the client: Base64, Basic credentials, header syntax checks, splitting a list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http_client {

// Standard Base64 (RFC 4648 alphabet, with "=" padding).
std::string base64_encode(std::string_view bytes);

// "Basic " and the Base64 of the user name, ":" and the password (the colon is written even without a
// password).
std::string basic_auth_value(std::string_view username, std::optional<std::string_view> password);

// A header name is a non-empty token (RFC 9110 tchar).
bool is_valid_header_name(std::string_view name) noexcept;
// A header value holds no control character other than horizontal tab, and no 0x7F.
bool is_valid_header_value(std::string_view value) noexcept;

// The pieces of `text` between the separators, empty ones included (one piece for a text without any).
std::vector<std::string_view> split(std::string_view text, char sep);

}  // namespace http_client
