/*
 * Works on header text alone and keeps no state. One path picks the validator for a second
 * request, the other compares the reply's Content-Range and Content-Length with the bytes still
 * missing. Both trim values, read numbers through one strict digit parser, and answer none or
 * false for whatever they cannot read exactly.
 */
#include "src/file/resume.hpp"

#include <array>
#include <charconv>

namespace portwick::file {

namespace {

// At least this long between Last-Modified and Date makes the date a strong validator (RFC 9110 8.8.2.2).
constexpr std::int64_t kStrongDateMargin = 60;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// Folds ASCII letters only, so the result does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// A strong entity tag: DQUOTE *etagc DQUOTE, etagc being %x21 / %x23-7E / obs-text.
bool is_strong_entity_tag(std::string_view tag) {
  // The size test comes first because a lone quote would pass as both front and back. A weak tag
  // such as W/"x" fails on its first character.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') {
    return false;
  }
  for (const char c : tag.substr(1, tag.size() - 2)) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range test without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (!(byte == 0x21 || (byte >= 0x23 && byte != 0x7F))) {
      return false;
    }
  }
  return true;
}

// A run of decimal digits as a 64-bit count; the whole text must be digits.
std::optional<std::uint64_t> count_of(std::string_view digits) {
  std::uint64_t value = 0;
  if (digits.empty()) {
    return std::nullopt;
  }
  // For an unsigned value from_chars takes no sign or leading space, and reports overflow in `ec`.
  // Text such as "12x" stops before the end and is refused too.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so that the leap day falls at the
  // year's end.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. For 6 November the month index is 8, giving (153 * 8 +
  // 2) / 5 + 6 - 1 = 250.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01.
  // 1994-11-06 gives 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parse_imf_fixdate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters.
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The length is tested first: the fixed offsets used here and below rely on it.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool day_name = false;
  for (const auto name : kDays) {
    day_name = day_name || text.substr(0, 3) == name;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (text.substr(8, 3) == kMonths[i]) {
      month = i + 1;
    }
  }
  const auto day = count_of(text.substr(5, 2));
  const auto year = count_of(text.substr(12, 4));
  const auto hour = count_of(text.substr(17, 2));
  const auto minute = count_of(text.substr(20, 2));
  const auto second = count_of(text.substr(23, 2));
  // Second 60 is let through for leap seconds.
  if (!day_name || month == 0 || !day || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // The header's example date gives 9075 * 86400 + 31777 = 784111777.
  return days_from_civil(static_cast<std::int64_t>(*year), month, static_cast<unsigned>(*day)) * 86400 +
         static_cast<std::int64_t>(*hour * 3600 + *minute * 60 + *second);
}

std::optional<std::string> if_range_validator(const http_client::HeaderMap& headers) {
  const std::string* ranges = headers.get("accept-ranges");
  if (ranges == nullptr || !equals_ignoring_case(trimmed(*ranges), "bytes")) {
    return std::nullopt;
  }
  if (const std::string* tag = headers.get("etag")) {
    const std::string_view value = trimmed(*tag);
    if (is_strong_entity_tag(value)) {
      return std::string(value);
    }
    return std::nullopt;
  }
  const std::string* modified = headers.get("last-modified");
  const std::string* date = headers.get("date");
  if (modified == nullptr || date == nullptr) {
    return std::nullopt;
  }
  const auto modified_at = parse_imf_fixdate(trimmed(*modified));
  const auto sent_at = parse_imf_fixdate(trimmed(*date));
  // The difference is signed, so a Date earlier than Last-Modified is refused as well; exactly 60
  // seconds passes.
  if (!modified_at || !sent_at || *sent_at - *modified_at < kStrongDateMargin) {
    return std::nullopt;
  }
  // Hands back the server's own text, not a reformatted date.
  return std::string(trimmed(*modified));
}

bool is_rest_of(const http_client::HeaderMap& headers, std::uint64_t from, std::uint64_t total) {
  const auto ranges = headers.get_all("content-range");
  // With `from` below `total`, neither `total - 1` nor `total - from` can wrap around; an empty
  // body is refused here.
  if (ranges.size() != 1 || from >= total) {
    return false;
  }
  std::string_view range = trimmed(ranges.front());
  constexpr std::string_view kUnit = "bytes ";
  if (!range.starts_with(kUnit)) {
    return false;
  }
  range.remove_prefix(kUnit.size());
  const std::size_t dash = range.find('-');
  const std::size_t slash = range.find('/');
  // This order keeps the length `slash - dash - 1` from wrapping.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  const auto first = count_of(range.substr(0, dash));
  const auto last = count_of(range.substr(dash + 1, slash - dash - 1));
  const auto length = count_of(range.substr(slash + 1));
  // With `from` 400 and `total` 1000, only "bytes 400-999/1000" passes; an unknown length, "*", is
  // not a number and fails.
  if (!first || !last || !length || *first != from || *last != total - 1 || *length != total) {
    return false;
  }
  const auto lengths = headers.get_all("content-length");
  if (lengths.empty()) {
    return true;
  }
  const auto announced = count_of(trimmed(lengths.front()));
  // For that example the announced length must be 600. A repeated Content-Length is refused even
  // if the values agree.
  return lengths.size() == 1 && announced && *announced == total - from;
}

}  // namespace portwick::file
