/*
 * Encodes Basic credentials, checks header names and values, and cuts lists into pieces. The
 * functions share nothing but a constant alphabet, so they can be called from several threads and
 * in any order.
 */
#include "http_client/util.hpp"

#include <cstdint>

#include "lib/text/ascii.hpp"

namespace http_client {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill 16 of the 24 bits, hence three characters and one pad: "a:" is 0x613A00,
    // indexes 24, 19 and 40, giving "YTo=".
    const std::uint32_t n =
        (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string basic_auth_value(std::string_view username, std::optional<std::string_view> password) {
  std::string plain(username);
  plain += ':';
  if (password) {
    plain += *password;
  }
  return "Basic " + base64_encode(plain);
}

bool is_valid_header_name(std::string_view name) noexcept {
  return text::is_token(name);
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    // Where char is signed, a byte from 0x80 up would be negative without this cast and be refused
    // as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return false;
    }
  }
  return true;
}

// The pieces are views into the caller's storage, which must outlive them. "a,,b" gives "a", ""
// and "b"; a trailing separator gives a last empty piece.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = text.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
}

}  // namespace http_client
