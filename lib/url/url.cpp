// URL parsing and serialization.
//
// The parser writes the serialization straight into Url::href_ while it reads the input. Components arrive
// in the order they are serialized (scheme, credentials, host, port, path, query, fragment); the steps that
// revise earlier output (dropping a path segment for "..", taking over a base URL's components) only ever
// touch the tail of the string. The one exception is the "/." that protects a path starting with "//" in a
// URL without a host, which is inserted when parsing ends.
//
// Layout of href_ and the offsets that describe it:
//
//   scheme ":" ["//" [username [":" password] "@"] host [":" port]] ["/."] path ["?" query] ["#" fragment]
//
//   scheme_end_                      the ":" after the scheme
//   username_begin_, username_end_   user name (empty range when absent)
//   password_begin_, password_end_   password, after its ":" (empty range at username_end_ when absent)
//   host_begin_, host_end_           serialized host (empty range when the host is empty or absent)
//   authority_end_                   end of host and port; equals scheme_end_ + 1 when there is no host
//   path_begin_                      start of the path, after any "/."
//   query_begin_                     the "?", or the end of the path when there is no query
//   fragment_begin_                  the "#", or href_.size() when there is no fragment
//
// The parser works on bytes. Every decision of the state machine is about ASCII characters, and a code point
// that is percent-encoded becomes the percent-encoding of its UTF-8 bytes, so reading the (valid UTF-8) input
// byte by byte gives the same result as reading it by code points.
#include "lib/url/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "lib/text/ascii.hpp"
#include "lib/text/utf8.hpp"

namespace url {

namespace {

using boost::system::result;

// Which special scheme a URL has; Other for every non-special scheme.
enum class Scheme : unsigned char { Other, Http, Https, Ws, Wss, Ftp, File };

// Matches the exact lower-case spelling, so the scheme has to be lower-cased first, as
// Parser::scheme_start does. Any other text, the empty one included, counts as non-special, which
// changes how slashes, hosts and empty paths are parsed.
Scheme scheme_of(std::string_view s) noexcept {
  static constexpr std::pair<std::string_view, Scheme> kSpecial[] = {
      {"http", Scheme::Http}, {"https", Scheme::Https}, {"ws", Scheme::Ws},
      {"wss", Scheme::Wss},   {"ftp", Scheme::Ftp},     {"file", Scheme::File},
  };
  for (const auto& [name, scheme] : kSpecial) {
    if (s == name) {
      return scheme;
    }
  }
  return Scheme::Other;
}

// Port 443 for Https and Wss, for example. File and the non-special schemes have no default, so a
// port given for a non-special URL is kept whatever its value.
std::optional<std::uint16_t> default_port(Scheme s) noexcept {
  switch (s) {
    case Scheme::Http:
    case Scheme::Ws:
      return 80;
    case Scheme::Https:
    case Scheme::Wss:
      return 443;
    case Scheme::Ftp:
      return 21;
    case Scheme::Other:
    case Scheme::File:
      break;
  }
  return std::nullopt;
}

// Percent-encode sets, one bit each. Every set holds the C0 controls and every byte above 0x7E.
enum EncodeSet : unsigned char {
  kC0Control = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
  kComponentSet = 64,
};

// Builds the lookup table at compile time: entry c holds one bit for each set that contains byte
// c. One table then serves all the sets, and testing a byte costs a single AND.
constexpr std::array<unsigned char, 256> make_encode_table() {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // 0x7F sets all seven set bits at once. An eighth set would need a wider mask here as well as
    // a new enumerator.
    table[c] = (c < 0x20 || c > 0x7E) ? 0x7F : 0;
  }
  auto add = [&table](std::string_view chars, unsigned char sets) {
    for (char ch : chars) {
      table[static_cast<unsigned char>(ch)] |= sets;
    }
  };
  add(" \"<>`", kFragmentSet);
  add(" \"#<>", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet | kComponentSet);
  // The apostrophe is what sets the two query sets apart: a'b in the query becomes a%27b in an
  // http URL and stays a'b in a non-special one.
  add("'", kSpecialQuerySet);
  add("?^`{}", kPathSet | kUserinfoSet | kComponentSet);
  add("/:;=@[\\]|", kUserinfoSet | kComponentSet);
  // The percent sign is in this one set only. Encoding with any other set therefore leaves escapes
  // already present in the input as they are, so %41 in a path is not turned into %2541.
  add("$%&+,", kComponentSet);
  return table;
}
constexpr std::array<unsigned char, 256> kEncode = make_encode_table();

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends `text` with every byte of `set` written as "%XX".
void append_encoded(std::string& out, std::string_view text, unsigned char set) {
  // Bytes that need no escape are copied in runs: run marks the first byte not yet copied. With
  // the path set, "a b" copies "a", writes "%20", moves run to 2 and copies "b" after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((kEncode[c] & set) == 0) {
      continue;
    }
    out.append(text.data() + run, i - run);
    const char escape[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
    out.append(escape, 3);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// Tab, line feed, carriage return and every byte of a multi-byte (or invalid) UTF-8 sequence.
constexpr std::array<bool, 256> make_preparation_table() {
  // Marks the bytes that force prepare_input to build a changed copy. Plain ASCII without tabs and
  // newlines, the common case, is then parsed in place.
  std::array<bool, 256> table{};
  for (int c = 0x80; c < 256; ++c) {
    table[c] = true;
  }
  table['\t'] = table['\n'] = table['\r'] = true;
  return table;
}
constexpr std::array<bool, 256> kNeedsPreparation = make_preparation_table();

// Trims C0 controls and spaces from both ends, removes tab and newlines, and replaces invalid UTF-8. Returns
// `input` itself when nothing had to change, else a view of `storage`.
std::string_view prepare_input(std::string_view input, std::string& storage) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) {
    ++begin;
  }
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) {
    --end;
  }
  input = input.substr(begin, end - begin);
  for (char ch : input) {
    if (kNeedsPreparation[static_cast<unsigned char>(ch)]) {
      storage.reserve(input.size());
      // Decoding has to come before tabs and newlines are removed. For the bytes C3 09 A9 it
      // yields two replacement characters around the tab; with the tab removed first, C3 and A9
      // would join into a valid character that the input never held.
      text::append_utf8_lossy(storage, input);
      std::erase_if(storage, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
      return storage;
    }
  }
  return input;
}

// Appends the percent-decoding of `text`; a "%" not followed by two hex digits stays as it is.
void append_percent_decoded(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t run = 0;
  // Each escape is decoded once, and the search goes on after it: "%2541" gives "%41", not "A".
  // When no further "%" is found, find returns npos, which is not below n, and the loop ends.
  for (std::size_t i = text.find('%'); i < n; i = text.find('%', i + 1)) {
    if (i + 2 < n && text::is_ascii_hex_digit(text[i + 1]) && text::is_ascii_hex_digit(text[i + 2])) {
      out.append(text.data() + run, i - run);
      out += static_cast<char>(text::hex_value(text[i + 1]) * 16 + text::hex_value(text[i + 2]));
      run = i + 3;
      // Together with the i + 1 in the loop header this steps over the whole three-byte escape.
      i += 2;
    }
  }
  out.append(text.data() + run, n - run);
}

// ---- Hosts ----

bool is_forbidden_host_byte(unsigned char c) noexcept {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains are tested after percent-decoding, so a "%" found here is one that was not a valid
// escape, or one that was itself escaped. Both make the host invalid.
bool is_forbidden_domain_byte(unsigned char c) noexcept {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An IPv4 number: decimal, octal with a leading "0", or hex with "0x". Values beyond 32 bits saturate.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    unsigned digit = 0;
    if (radix == 16 && text::is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(text::hex_value(c));
    } else if (radix == 10 && text::is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull) {
      // 2^32 is larger than what parse_ipv4 accepts in any position. The loop still goes on, so
      // that an invalid digit later in the text is found, and the next step, at most 2^32 * 16 +
      // 15, stays well within 64 bits.
      value = 0x100000000ull;  // too big for any part; keep the value bounded
    }
  }
  return value;
}

// Whether the last label of a domain is a number, which makes the whole host an IPv4 address (or a failure).
bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) {
    return false;
  }
  bool digits = true;
  for (char c : last) {
    digits = digits && text::is_ascii_digit(c);
  }
  if (digits) {
    return true;
  }
  if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) {
    return false;
  }
  for (char c : last.substr(2)) {
    if (!text::is_ascii_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

// Accepts one to four parts, where the last one fills all the bytes the others leave. "127.1" has
// the parts 127 and 1 and becomes 127 * 2^24 + 1, which is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
  }
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Checked before the part is stored, so a fifth part fails instead of writing past the array.
    if (count == 4) {
      return std::nullopt;
    }
    const auto number = parse_ipv4_number(part);
    if (!number) {
      return std::nullopt;
    }
    numbers[count++] = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) {
      return std::nullopt;
    }
  }
  const std::uint64_t last = numbers[count - 1];
  // With count parts the last one has 5 - count bytes to fill: below 2^32 when it stands alone,
  // below 256 when it is the fourth. Since a saturated number is exactly 2^32, it fails even in
  // the widest case.
  if (last >= (1ull << (8 * (5 - count)))) {
    return std::nullopt;
  }
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

void append_ipv4(std::string& out, std::uint32_t address) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) {
      out += '.';
    }
  }
}

// Takes the text between the brackets. `piece` is the index of the next piece to write, and
// `compress` holds the index just after "::", if there was one. Pieces are first written from the
// left, and those after "::" are moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  const std::size_t n = s.size();
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads as NUL beyond the end, which lets the code look ahead without bounds checks. A real NUL
  // in the input matches none of the expected characters and is refused by the p < n test further
  // down.
  auto at = [&](std::size_t i) { return i < n ? s[i] : '\0'; };
  // A leading colon is valid only as part of "::". Both colons are consumed here, because the loop
  // below sees the second colon of a "::" only after a piece has consumed the first.
  if (at(p) == ':') {
    if (at(p + 1) != ':') {
      return std::nullopt;
    }
    p += 2;
    ++piece;
    compress = piece;
  }
  while (p < n) {
    // A ninth piece has no room in the array. The check also covers anything that follows a "::"
    // which already brought the index to 8.
    if (piece == 8) {
      return std::nullopt;
    }
    if (s[p] == ':') {
      if (compress) {
        return std::nullopt;
      }
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && text::is_ascii_hex_digit(s[p])) {
      value = value * 16 + static_cast<unsigned>(text::hex_value(s[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) {
        return std::nullopt;
      }
      p -= length;
      // Two free pieces are needed, so the IPv4 part can start at index 6 at the latest.
      if (piece > 6) {
        return std::nullopt;
      }
      int numbers_seen = 0;
      while (p < n) {
        if (numbers_seen > 0) {
          if (s[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!text::is_ascii_digit(at(p))) {
          return std::nullopt;
        }
        std::optional<unsigned> ipv4_piece;
        while (p < n && text::is_ascii_digit(s[p])) {
          const auto number = static_cast<unsigned>(s[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) {
            return std::nullopt;
          }
          ++p;
        }
        // Two numbers share one 16-bit piece, the first in the high byte: 1.2 gives 0x0102. That
        // is why the index moves on only after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) {
          ++piece;
        }
      }
      if (numbers_seen != 4) {
        return std::nullopt;
      }
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon has to be followed by another piece, so "1:" fails, while in "1::" the
      // second colon is still there to be read as the compression.
      if (p >= n) {
        return std::nullopt;
      }
    } else if (p < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, swapping them with zeros.
    // For "::1", compress is 1 and piece is 2, so there is one swap: the 1 goes from index 1 to
    // index 7.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  // Starting at 1 with a strict comparison means that a lone zero piece is not compressed and that
  // the first of two equally long runs wins: 1:0:0:2:3:0:0:4 is written as 1::2:3:0:0:4.
  // best_start stays 8, an index never reached, when there is no such run.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) {
      ++j;
    }
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  constexpr char kHexLower[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // After a nonzero piece its separating colon has already been written, so one more completes
      // the "::". At the very start both are needed.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      // Skips leading zero digits, but writes the last digit in any case, so that a zero piece
      // outside the compressed run appears as "0".
      if (digit != 0 || started || shift == 0) {
        out += kHexLower[digit];
        started = true;
      }
    }
    if (i != 7) {
      out += ':';
    }
  }
}

// The ICU object is opened once, on first use, and kept for the life of the program. If opening
// fails, the null pointer is kept as well, and from then on every non-ASCII domain is refused.
const UIDNA* uts46() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    // CheckBidi and CheckJoiners on, nontransitional processing; no STD3 rules. ICU always checks hyphens and
    // DNS lengths, so those error bits are ignored below.
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    return U_SUCCESS(status) ? opened : nullptr;
  }();
  return idna;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// UTS #46 ToASCII of a non-ASCII domain (valid UTF-8). Returns false on failure.
bool idna_to_ascii(std::string_view domain, std::string& ascii) {
  const UIDNA* idna = uts46();
  // ICU counts lengths in int32_t. The limit of a quarter of that range keeps both the domain and
  // the output buffer, twice its size plus 64, within it.
  if (idna == nullptr || domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return false;
  }
  ascii.resize(domain.size() * 2 + 64);
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                          ascii.data(), static_cast<int32_t>(ascii.size()), &info, &status);
  // The first buffer size is an estimate. On overflow ICU reports the length it needs, and the
  // call is repeated with exactly that. The status has to be reset first, since ICU functions do
  // nothing when they are passed a failure code.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    ascii.resize(static_cast<std::size_t>(length));
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), ascii.data(),
                                    static_cast<int32_t>(ascii.size()), &info, &status);
  }
  // ICU reports errors in the name itself through info.errors and not through the status, so both
  // have to be checked.
  if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) {
    return false;
  }
  ascii.resize(static_cast<std::size_t>(length));
  // A label whose Punycode decodes to text that itself starts with "xn--" is invalid; ICU 72 does not check
  // that. The ASCII characters of a decoded label keep the order they have in the Punycode's basic part, so
  // only a label that starts with "xn--xn--" can decode to such text: decode those and look.
  std::string decoded;
  std::size_t start = 0;
  // Runs once more when start equals the size, which covers the empty label after a trailing dot.
  // After the last label, start is one past the size and the loop ends.
  while (start <= ascii.size()) {
    auto dot = ascii.find('.', start);
    if (dot == std::string::npos) {
      dot = ascii.size();
    }
    const std::string_view label(ascii.data() + start, dot - start);
    if (label.size() > 8 && text::iequals(label.substr(0, 8), "xn--xn--")) {
      decoded.resize(label.size() * 4 + 16);
      UIDNAInfo label_info = UIDNA_INFO_INITIALIZER;
      UErrorCode label_status = U_ZERO_ERROR;
      const int32_t decoded_length =
          uidna_labelToUnicodeUTF8(idna, label.data(), static_cast<int32_t>(label.size()), decoded.data(),
                                   static_cast<int32_t>(decoded.size()), &label_info, &label_status);
      if (U_FAILURE(label_status) ||
          (decoded_length >= 4 && text::iequals(std::string_view(decoded.data(), 4), "xn--"))) {
        return false;
      }
    }
    start = dot + 1;
  }
  return true;
}

// Parses a host and appends its serialization to `out`. `special` selects domain parsing; otherwise the host
// is opaque. Returns the kind of host, or failure.
result<HostKind, ParseError> parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return ParseError::InvalidHost;
    }
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) {
      return ParseError::InvalidHost;
    }
    out += '[';
    append_ipv6(out, *address);
    out += ']';
    return HostKind::IPv6;
  }
  if (!special) {
    for (char c : input) {
      // The check comes before encoding because append_encoded with this set escapes just control
      // and non-ASCII bytes; a space or "<" would otherwise end up in the serialized host.
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) {
        return ParseError::InvalidHost;
      }
    }
    append_encoded(out, input, kC0Control);
    return input.empty() ? HostKind::Empty : HostKind::Opaque;
  }

  // Domains: percent-decode into the output, lower-cased; an all-ASCII result is final as it stands.
  const std::size_t begin = out.size();
  // Decoding precedes every check on the domain, so an escaped delimiter is caught too: "a%2Fb"
  // becomes "a/b" and is refused for its slash.
  append_percent_decoded(out, input);
  bool ascii = true;
  for (std::size_t i = begin; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) {
      ascii = false;
      break;
    }
    out[i] = text::to_ascii_lower(static_cast<char>(c));
  }
  if (!ascii) {
    std::string unicode;
    // The input was valid UTF-8, but percent-decoding can produce any bytes, "%FF" for example.
    // They are repaired here because idna_to_ascii expects valid UTF-8.
    text::append_utf8_lossy(unicode, std::string_view(out).substr(begin));
    std::string converted;
    if (!idna_to_ascii(unicode, converted)) {
      return ParseError::InvalidHost;
    }
    out.resize(begin);
    out += converted;
  }
  const std::string_view domain = std::string_view(out).substr(begin);
  // Tested after the conversion, since a domain that was not empty as written can map to nothing.
  if (domain.empty()) {
    return ParseError::InvalidHost;
  }
  for (char c : domain) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return ParseError::InvalidHost;
    }
  }
  if (ends_in_a_number(domain)) {
    const auto address = parse_ipv4(domain);
    if (!address) {
      return ParseError::InvalidHost;
    }
    out.resize(begin);
    append_ipv4(out, *address);
    return HostKind::IPv4;
  }
  return HostKind::Domain;
}

// ---- Paths ----

// "C:" or "C|".
bool is_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && text::is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// Whether `s` begins with a drive letter followed by its end or by "/", "\", "?" or "#".
bool starts_with_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) {
    return false;
  }
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// Escaped dots count as dots. path() runs this test on the encoded segment, which works because
// the path set leaves "%2e" untouched.
bool is_single_dot(std::string_view s) noexcept {
  return s == "." || text::iequals(s, "%2e");
}

bool is_double_dot(std::string_view s) noexcept {
  return s == ".." || text::iequals(s, ".%2e") || text::iequals(s, "%2e.") || text::iequals(s, "%2e%2e");
}

// Bounds that keep every offset of a result within 32 bits.
constexpr std::size_t kMaxInput = std::size_t{1} << 29;

}  // namespace

// The basic URL parser: one state per state of the URL Standard's state machine. Each state reads from pos_
// and names the next one; Path, Query and Fragment read a whole component at once.
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  // Good for one call, since it moves the finished URL out of the parser.
  result<Url, ParseError> run();

 private:
  enum class State {
    SchemeStart,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
    Done,
    Failed,
  };

  static constexpr int kEof = -1;
  // Bytes are returned as 0 to 255, so a byte of 0x80 or more cannot be mistaken for kEof, which
  // is -1.
  int peek(std::size_t offset = 0) const noexcept {
    return pos_ + offset < in_.size() ? static_cast<unsigned char>(in_[pos_ + offset]) : kEof;
  }
  bool special() const noexcept { return scheme_ != Scheme::Other; }
  // A character that ends the authority, host and port.
  bool ends_authority(int c) const noexcept {
    return c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special());
  }
  bool base_is_file() const noexcept {
    return base_ != nullptr && static_cast<Scheme>(base_->scheme_kind_) == Scheme::File;
  }
  // Lets a state method write return fail(...): the error is kept here, and run() returns it when
  // it sees State::Failed.
  State fail(ParseError e) noexcept {
    error_ = e;
    return State::Failed;
  }

  State scheme_start();
  State no_scheme();
  State relative();
  State relative_slash();
  State authority();
  State host();
  State port();
  State file();
  State file_slash();
  State file_host();
  State path_start();
  State path();
  State opaque_path();
  State query();
  State fragment();

  void set_scheme(std::string_view scheme);
  void begin_authority();
  void begin_path();
  void copy_base_authority();
  void copy_base_host();
  void copy_base_path();
  void copy_base_query();
  std::optional<State> query_or_fragment_after_base_path(int c);
  void shorten_path();
  bool path_starts_with_drive_letter() const noexcept;
  void finish();

  // Views the caller's input at first; run() replaces it with the prepared text, and pos_ is an
  // index into that.
  std::string_view in_;
  std::size_t pos_ = 0;
  const Url* base_;
  Url url_;
  // Another name for the href_ of url_, so whatever is appended is already part of the result, and
  // offsets can be taken from out_.size() at any time.
  std::string& out_ = url_.href_;
  Scheme scheme_ = Scheme::Other;
  std::size_t authority_limit_ = 0;  // input index where the current authority ends
  // Lets shorten_path see when nothing is left to remove, so that ".." cannot cut into the host.
  // It has to be kept in step with every "/" added to or removed from the path.
  std::size_t segments_ = 0;         // number of segments in the (non-opaque) path written so far
  // Set by begin_path. Some ways into the Path state have opened a path already, possibly with
  // segments copied from the base, and these must not be reset.
  bool path_open_ = false;
  ParseError error_ = ParseError::Other;
};

// Starts the output afresh and puts all the authority offsets right after the colon, which is how
// a URL without a host looks. Any later step that finds an authority moves them on.
void Parser::set_scheme(std::string_view scheme) {
  out_.assign(scheme);
  out_ += ':';
  scheme_ = scheme_of(scheme);
  url_.scheme_kind_ = static_cast<unsigned char>(scheme_);
  url_.scheme_end_ = static_cast<std::uint32_t>(scheme.size());
  const auto end = static_cast<std::uint32_t>(out_.size());
  url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = end;
  url_.host_begin_ = url_.host_end_ = url_.authority_end_ = end;
  url_.host_kind_ = HostKind::None;
  url_.port_.reset();
}

// Having written "//", the URL has a host, if an empty one: the kind changes from None to Empty.
// finish() relies on this to decide whether a path that starts with "//" needs protection.
void Parser::begin_authority() {
  out_ += "//";
  const auto end = static_cast<std::uint32_t>(out_.size());
  url_.username_begin_ = url_.username_end_ = url_.password_begin_ = url_.password_end_ = end;
  url_.host_begin_ = url_.host_end_ = url_.authority_end_ = end;
  url_.host_kind_ = HostKind::Empty;
}

void Parser::begin_path() {
  url_.authority_end_ = static_cast<std::uint32_t>(out_.size());
  url_.path_begin_ = url_.authority_end_;
  segments_ = 0;
  path_open_ = true;
}

// Scheme, credentials, host and port of the base; opens an empty path.
void Parser::copy_base_authority() {
  // Copying up to authority_end_ leaves out a "/." that the base may have before its path.
  // finish() adds it again if the new path needs it. As the copied text starts at index 0, the
  // base's offsets can be taken over unchanged.
  out_.assign(base_->href_, 0, base_->authority_end_);
  scheme_ = static_cast<Scheme>(base_->scheme_kind_);
  url_.scheme_kind_ = base_->scheme_kind_;
  url_.scheme_end_ = base_->scheme_end_;
  url_.username_begin_ = base_->username_begin_;
  url_.username_end_ = base_->username_end_;
  url_.password_begin_ = base_->password_begin_;
  url_.password_end_ = base_->password_end_;
  url_.host_begin_ = base_->host_begin_;
  url_.host_end_ = base_->host_end_;
  url_.host_kind_ = base_->host_kind_;
  url_.port_ = base_->port_;
  begin_path();
}

// For file URLs, whose authority is just "//" and the host.
void Parser::copy_base_host() {
  out_.resize(url_.host_begin_);
  out_ += base_->host();
  url_.host_end_ = static_cast<std::uint32_t>(out_.size());
  url_.host_kind_ = base_->host_kind_;
  begin_path();
}

void Parser::copy_base_path() {
  const std::string_view path = base_->path();
  out_ += path;
  url_.opaque_path_ = base_->opaque_path_;
  segments_ = 0;
  if (!url_.opaque_path_) {
    // In a path that is not opaque each segment is written with its own leading slash, so counting
    // slashes counts segments: "/a/b" has 2, "/a/" also has 2.
    for (char c : path) {
      segments_ += c == '/' ? 1 : 0;
    }
  }
}

void Parser::copy_base_query() {
  // The base's query is already serialized and goes in as it stands. A query that is present but
  // empty still brings its "?" along.
  if (const auto q = base_->query()) {
    url_.query_begin_ = static_cast<std::uint32_t>(out_.size());
    url_.has_query_ = true;
    out_ += '?';
    out_ += *q;
  }
}

// With the base's path copied: a query of the input replaces the base's; a fragment keeps the base's query.
std::optional<Parser::State> Parser::query_or_fragment_after_base_path(int c) {
  if (c == '?') {
    ++pos_;
    return State::Query;
  }
  if (c == '#') {
    copy_base_query();
    ++pos_;
    return State::Fragment;
  }
  return std::nullopt;
}

bool Parser::path_starts_with_drive_letter() const noexcept {
  const std::size_t b = url_.path_begin_;
  return out_.size() >= b + 3 && out_[b] == '/' && text::is_ascii_alpha(out_[b + 1]) && out_[b + 2] == ':' &&
         (out_.size() == b + 3 || out_[b + 3] == '/');
}

void Parser::shorten_path() {
  if (scheme_ == Scheme::File && segments_ == 1 && path_starts_with_drive_letter()) {
    return;
  }
  if (segments_ == 0) {
    return;
  }
  out_.resize(out_.rfind('/'));
  --segments_;
}

Parser::State Parser::scheme_start() {
  // At the end of the input kEof turns into a char that is no letter, so empty input goes to
  // NoScheme as well.
  if (!text::is_ascii_alpha(static_cast<char>(peek()))) {
    return State::NoScheme;
  }
  std::size_t end = pos_;
  while (end < in_.size()) {
    const char c = in_[end];
    if (!(text::is_ascii_alpha(c) || text::is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
      break;
    }
    ++end;
  }
  if (end == in_.size() || in_[end] != ':') {
    return State::NoScheme;  // not a scheme after all: start over with the whole input
  }
  std::string scheme(in_.substr(0, end));
  for (char& c : scheme) {
    c = text::to_ascii_lower(c);
  }
  set_scheme(scheme);
  pos_ = end + 1;
  if (scheme_ == Scheme::File) {
    return State::File;
  }
  if (special()) {
    if (base_ != nullptr && base_->scheme() == scheme) {
      return State::SpecialRelativeOrAuthority;
    }
    return State::SpecialAuthoritySlashes;
  }
  if (peek() == '/') {
    ++pos_;
    return State::PathOrAuthority;
  }
  return State::OpaquePath;
}

Parser::State Parser::no_scheme() {
  pos_ = 0;
  // A base with an opaque path has no segments to resolve against, so just a fragment may be added
  // to it: "#f" against "mailto:a" works, "b" fails.
  if (base_ == nullptr || (base_->opaque_path_ && peek() != '#')) {
    return fail(ParseError::MissingSchemeNonRelativeUrl);
  }
  if (base_->opaque_path_) {
    set_scheme(base_->scheme());
    begin_path();
    copy_base_path();
    copy_base_query();
    ++pos_;
    return State::Fragment;
  }
  return base_is_file() ? State::File : State::Relative;
}

Parser::State Parser::relative() {
  const int c = peek();
  // scheme_ may not be set yet when coming from NoScheme, so special() cannot be used here and the
  // base's scheme is asked instead.
  if (c == '/' || (c == '\\' && static_cast<Scheme>(base_->scheme_kind_) != Scheme::Other)) {
    set_scheme(base_->scheme());
    ++pos_;
    return State::RelativeSlash;
  }
  copy_base_authority();
  copy_base_path();
  if (const auto next = query_or_fragment_after_base_path(c)) {
    return *next;
  }
  if (c != kEof) {
    // Drops the base's last segment, which the input replaces: "c" against "/a/b" leaves "/a", and
    // path() then adds "/c".
    shorten_path();
    return State::Path;
  }
  copy_base_query();
  return State::Done;
}

Parser::State Parser::relative_slash() {
  const int c = peek();
  if (special() && (c == '/' || c == '\\')) {
    ++pos_;
    return State::SpecialAuthorityIgnoreSlashes;
  }
  if (c == '/') {
    ++pos_;
    return State::Authority;
  }
  // An input with one leading slash keeps the base's authority and replaces the whole path. The
  // slash has been consumed, and path() writes its own.
  copy_base_authority();
  return State::Path;
}

Parser::State Parser::authority() {
  begin_authority();
  std::size_t end = pos_;
  std::size_t at = std::string_view::npos;
  while (!ends_authority(end < in_.size() ? static_cast<unsigned char>(in_[end]) : kEof)) {
    if (in_[end] == '@') {
      at = end;
    }
    ++end;
  }
  authority_limit_ = end;
  if (at != std::string_view::npos) {
    if (at + 1 == end) {
      return fail(ParseError::InvalidHost);  // credentials but no host
    }
    // Every "@" before the last one belongs to the credentials and is encoded; the first ":" separates the
    // user name from the password.
    const std::string_view credentials = in_.substr(pos_, at - pos_);
    const auto colon = credentials.find(':');
    append_encoded(out_, credentials.substr(0, colon), kUserinfoSet);
    url_.username_end_ = url_.password_begin_ = url_.password_end_ = static_cast<std::uint32_t>(out_.size());
    // The colon is written only when a password follows it, so "u:@h" is serialized as "u@h".
    if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
      out_ += ':';
      url_.password_begin_ = static_cast<std::uint32_t>(out_.size());
      append_encoded(out_, credentials.substr(colon + 1), kUserinfoSet);
      url_.password_end_ = static_cast<std::uint32_t>(out_.size());
    }
    // Equal offsets mean that neither a user name nor a password was written; for "@h" and ":@h"
    // the "@" is left out too.
    if (url_.password_end_ != url_.username_begin_) {
      out_ += '@';
    }
    url_.host_begin_ = url_.host_end_ = url_.authority_end_ = static_cast<std::uint32_t>(out_.size());
    pos_ = at + 1;
  }
  return State::Host;
}

Parser::State Parser::host() {
  std::size_t end = pos_;
  bool inside_brackets = false;
  while (end < authority_limit_) {
    const char c = in_[end];
    // Colons inside brackets belong to an IPv6 address; in "[::1]:80" the search stops at the
    // colon after the bracket.
    if (c == ':' && !inside_brackets) {
      break;
    }
    if (c == '[') {
      inside_brackets = true;
    } else if (c == ']') {
      inside_brackets = false;
    }
    ++end;
  }
  const std::string_view text = in_.substr(pos_, end - pos_);
  const bool port_follows = end < authority_limit_;
  if (text.empty() && (port_follows || special())) {
    return fail(ParseError::InvalidHost);
  }
  auto kind = parse_host(text, special(), out_);
  if (!kind) {
    return fail(kind.error());
  }
  url_.host_kind_ = *kind;
  url_.host_end_ = url_.authority_end_ = static_cast<std::uint32_t>(out_.size());
  pos_ = port_follows ? end + 1 : end;
  return port_follows ? State::Port : State::PathStart;
}

Parser::State Parser::port() {
  std::size_t end = pos_;
  std::uint32_t value = 0;
  while (end < in_.size() && text::is_ascii_digit(in_[end])) {
    value = value * 10 + static_cast<std::uint32_t>(in_[end] - '0');
    // Tested after each digit, so value cannot overflow however many digits follow. Leading zeros
    // do no harm: "0081" is 81.
    if (value > 65535) {
      return fail(ParseError::InvalidPort);
    }
    ++end;
  }
  if (!ends_authority(end < in_.size() ? static_cast<unsigned char>(in_[end]) : kEof)) {
    return fail(ParseError::InvalidPort);
  }
  if (end > pos_ && default_port(scheme_) != value) {
    url_.port_ = static_cast<std::uint16_t>(value);
    out_ += ':';
    out_ += std::to_string(value);
  }
  url_.authority_end_ = static_cast<std::uint32_t>(out_.size());
  pos_ = end;
  return State::PathStart;
}

Parser::State Parser::file() {
  // Sets the scheme again for input that came through NoScheme, where only the base has named it.
  set_scheme("file");
  begin_authority();
  const int c = peek();
  if (c == '/' || c == '\\') {
    ++pos_;
    return State::FileSlash;
  }
  if (!base_is_file()) {
    return State::Path;
  }
  copy_base_host();
  copy_base_path();
  if (const auto next = query_or_fragment_after_base_path(c)) {
    return *next;
  }
  if (c == kEof) {
    copy_base_query();
    return State::Done;
  }
  // An input that starts with a drive letter replaces the base's path completely, even one on
  // another drive. Otherwise just the last segment goes, as in relative().
  if (!starts_with_drive_letter(in_.substr(pos_))) {
    shorten_path();
  } else {
    out_.resize(url_.path_begin_);
    segments_ = 0;
  }
  return State::Path;
}

Parser::State Parser::file_slash() {
  const int c = peek();
  if (c == '/' || c == '\\') {
    ++pos_;
    return State::FileHost;
  }
  if (base_is_file()) {
    copy_base_host();
    const std::string_view base_path = base_->path();
    if (!starts_with_drive_letter(in_.substr(pos_)) && base_path.size() >= 3 && base_path[0] == '/' &&
        text::is_ascii_alpha(base_path[1]) && base_path[2] == ':' &&
        (base_path.size() == 3 || base_path[3] == '/')) {
      out_ += base_path.substr(0, 3);
      segments_ = 1;
    }
  }
  return State::Path;
}

Parser::State Parser::file_host() {
  std::size_t end = pos_;
  while (end < in_.size()) {
    const char c = in_[end];
    if (c == '/' || c == '\\' || c == '?' || c == '#') {
      break;
    }
    ++end;
  }
  const std::string_view text = in_.substr(pos_, end - pos_);
  if (is_drive_letter(text)) {
    // "file://C:/": the drive letter is the first path segment, and the host stays empty.
    return State::Path;
  }
  if (!text.empty()) {
    auto kind = parse_host(text, true, out_);
    if (!kind) {
      return fail(kind.error());
    }
    url_.host_kind_ = *kind;
    // Compared after parse_host, so "LOCALHOST" and escaped spellings match as well. All of them
    // are stored as an empty host. A port is not possible here, as a colon makes the host invalid.
    if (std::string_view(out_).substr(url_.host_begin_) == "localhost") {
      out_.resize(url_.host_begin_);
      url_.host_kind_ = HostKind::Empty;
    }
    url_.host_end_ = url_.authority_end_ = static_cast<std::uint32_t>(out_.size());
  }
  pos_ = end;
  return State::PathStart;
}

Parser::State Parser::path_start() {
  begin_path();
  const int c = peek();
  if (special()) {
    if (c == '/' || c == '\\') {
      ++pos_;
    }
    return State::Path;
  }
  if (c == '?') {
    ++pos_;
    return State::Query;
  }
  if (c == '#') {
    ++pos_;
    return State::Fragment;
  }
  if (c == kEof) {
    return State::Done;
  }
  if (c == '/') {
    ++pos_;
  }
  return State::Path;
}

Parser::State Parser::path() {
  if (!path_open_) {
    begin_path();
  }
  const bool backslash_separates = special();
  while (true) {
    const std::size_t segment_start = out_.size();
    // The segment is written first and judged afterwards; a dot segment is cut off again at
    // segment_start. For "a/../b" the output goes "/a", "/a/..", back to "/a", then to nothing,
    // and ends as "/b".
    out_ += '/';
    std::size_t end = pos_;
    while (end < in_.size()) {
      const char c = in_[end];
      if (c == '/' || c == '?' || c == '#' || (c == '\\' && backslash_separates)) {
        break;
      }
      ++end;
    }
    append_encoded(out_, in_.substr(pos_, end - pos_), kPathSet);
    const bool slash = end < in_.size() && (in_[end] == '/' || in_[end] == '\\');
    const std::string_view segment = std::string_view(out_).substr(segment_start + 1);
    if (is_double_dot(segment)) {
      out_.resize(segment_start);
      shorten_path();
      // A dot segment at the end of the path leaves an empty last segment, so "/a/.." becomes "/"
      // and "/a/b/.." becomes "/a/". With a slash after it, the next round writes the separator.
      if (!slash) {
        out_ += '/';
        ++segments_;
      }
    } else if (is_single_dot(segment)) {
      out_.resize(segment_start);
      if (!slash) {
        out_ += '/';
        ++segments_;
      }
    } else {
      // Turns "C|" into "C:" as the first segment of a file URL. The offset 2 skips the slash and
      // the letter.
      if (scheme_ == Scheme::File && segments_ == 0 && is_drive_letter(segment)) {
        out_[segment_start + 2] = ':';
      }
      ++segments_;
    }
    if (end == in_.size()) {
      pos_ = end;
      return State::Done;
    }
    pos_ = end + 1;
    if (!slash) {
      return in_[end] == '?' ? State::Query : State::Fragment;
    }
  }
}

Parser::State Parser::opaque_path() {
  begin_path();
  url_.opaque_path_ = true;
  std::size_t end = pos_;
  while (end < in_.size() && in_[end] != '?' && in_[end] != '#') {
    ++end;
  }
  // A space right before the query or fragment is encoded, so that it cannot end the path.
  const bool space_before_end = end < in_.size() && end > pos_ && in_[end - 1] == ' ';
  append_encoded(out_, in_.substr(pos_, end - pos_ - (space_before_end ? 1 : 0)), kC0Control);
  if (space_before_end) {
    out_ += "%20";
  }
  if (end == in_.size()) {
    pos_ = end;
    return State::Done;
  }
  pos_ = end + 1;
  return in_[end] == '?' ? State::Query : State::Fragment;
}

Parser::State Parser::query() {
  if (!path_open_) {
    begin_path();
  }
  url_.query_begin_ = static_cast<std::uint32_t>(out_.size());
  url_.has_query_ = true;
  out_ += '?';
  std::size_t end = in_.find('#', pos_);
  if (end == std::string_view::npos) {
    end = in_.size();
  }
  append_encoded(out_, in_.substr(pos_, end - pos_), special() ? kSpecialQuerySet : kQuerySet);
  if (end == in_.size()) {
    pos_ = end;
    return State::Done;
  }
  pos_ = end + 1;
  return State::Fragment;
}

Parser::State Parser::fragment() {
  if (!path_open_) {
    begin_path();
  }
  // Without a query, query_begin_ has to mark the end of the path, since Url::path() takes its
  // length from it.
  if (!url_.has_query_) {
    url_.query_begin_ = static_cast<std::uint32_t>(out_.size());
  }
  url_.fragment_begin_ = static_cast<std::uint32_t>(out_.size());
  url_.has_fragment_ = true;
  out_ += '#';
  append_encoded(out_, in_.substr(pos_), kFragmentSet);
  pos_ = in_.size();
  return State::Done;
}

void Parser::finish() {
  if (!path_open_) {
    begin_path();
  }
  if (!url_.has_query_ && !url_.has_fragment_) {
    url_.query_begin_ = static_cast<std::uint32_t>(out_.size());
  }
  if (!url_.has_fragment_) {
    url_.fragment_begin_ = static_cast<std::uint32_t>(out_.size());
  }
  // Without a host, a path starting with an empty segment would read back as an authority.
  if (url_.host_kind_ == HostKind::None && !url_.opaque_path_ && out_.size() >= url_.path_begin_ + 2 &&
      out_[url_.path_begin_] == '/' && out_[url_.path_begin_ + 1] == '/') {
    // For "a:/.//b" the path is "//b", and "a:" + "//b" would read back with the host "b". The
    // insertion restores "a:/.//b" and moves path_begin_ from 2 to 4. authority_end_ stays before
    // the inserted text.
    out_.insert(url_.path_begin_, "/.");
    url_.path_begin_ += 2;
    url_.query_begin_ += 2;
    url_.fragment_begin_ += 2;
  }
}

result<Url, ParseError> Parser::run() {
  if (in_.size() > kMaxInput || (base_ != nullptr && base_->href_.size() > kMaxInput)) {
    return ParseError::Other;
  }
  // in_ may point into this string after the next line, so it has to live until the state machine
  // is done.
  std::string storage;
  in_ = prepare_input(in_, storage);
  out_.reserve(in_.size() + (base_ != nullptr ? base_->href_.size() : 0) + 8);
  State state = State::SchemeStart;
  // A state either consumes input or passes control to another state. Failed does not end the loop
  // condition; its case returns the error and leaves the partly written url_ behind.
  while (state != State::Done) {
    switch (state) {
      case State::SchemeStart:
        state = scheme_start();
        break;
      case State::NoScheme:
        state = no_scheme();
        break;
      case State::SpecialRelativeOrAuthority:
        // Only "//" starts a new authority here. "http:/x" against an http base goes to Relative,
        // which reads the single slash as the root of the base's host.
        if (peek() == '/' && peek(1) == '/') {
          pos_ += 2;
          state = State::SpecialAuthorityIgnoreSlashes;
        } else {
          state = State::Relative;
        }
        break;
      case State::PathOrAuthority:
        if (peek() == '/') {
          ++pos_;
          state = State::Authority;
        } else {
          state = State::Path;
        }
        break;
      case State::Relative:
        state = relative();
        break;
      case State::RelativeSlash:
        state = relative_slash();
        break;
      case State::SpecialAuthoritySlashes:
        if (peek() == '/' && peek(1) == '/') {
          pos_ += 2;
        }
        state = State::SpecialAuthorityIgnoreSlashes;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        while (peek() == '/' || peek() == '\\') {
          ++pos_;
        }
        state = State::Authority;
        break;
      case State::Authority:
        state = authority();
        break;
      case State::Host:
        state = host();
        break;
      case State::Port:
        state = port();
        break;
      case State::File:
        state = file();
        break;
      case State::FileSlash:
        state = file_slash();
        break;
      case State::FileHost:
        state = file_host();
        break;
      case State::PathStart:
        state = path_start();
        break;
      case State::Path:
        state = path();
        break;
      case State::OpaquePath:
        state = opaque_path();
        break;
      case State::Query:
        state = query();
        break;
      case State::Fragment:
        state = fragment();
        break;
      case State::Failed:
        return error_;
      case State::Done:
        break;
    }
  }
  finish();
  return std::move(url_);
}

// ---- Url ----

result<Url, ParseError> Url::parse(std::string_view input, const Url* base) {
  return Parser(input, base).run();
}

std::string_view Url::scheme() const noexcept {
  return std::string_view(href_).substr(0, scheme_end_);
}

bool Url::is_special() const noexcept {
  return static_cast<Scheme>(scheme_kind_) != Scheme::Other;
}

std::string_view Url::username() const noexcept {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}

std::string_view Url::password() const noexcept {
  return std::string_view(href_).substr(password_begin_, password_end_ - password_begin_);
}

std::string_view Url::host() const noexcept {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  if (port_) {
    return port_;
  }
  return default_port(static_cast<Scheme>(scheme_kind_));
}

std::string_view Url::path() const noexcept {
  return std::string_view(href_).substr(path_begin_, query_begin_ - path_begin_);
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!has_query_) {
    return std::nullopt;
  }
  return std::string_view(href_).substr(query_begin_ + 1, fragment_begin_ - query_begin_ - 1);
}

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!has_fragment_) {
    return std::nullopt;
  }
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

// Path and query without the fragment. An empty path, possible for non-special URLs, becomes "/",
// and an empty query keeps its "?", unlike in search().
std::string Url::request_target() const {
  std::string target;
  const std::string_view p = path();
  const auto q = query();
  target.reserve(p.size() + (q ? q->size() + 1 : 0) + 1);
  if (p.empty()) {
    target += '/';
  } else {
    target += p;
  }
  if (q) {
    target += '?';
    target += *q;
  }
  return target;
}

std::string Url::authority() const {
  return host_with_port();
}

// The early return in set_credentials cannot leave credentials behind in a parsed URL: the parser
// refuses them without a host, and a file URL has no way to hold them.
Url Url::without_credentials() const {
  Url copy = *this;
  copy.set_credentials("", "");
  return copy;
}

Url Url::without_fragment() const {
  Url copy = *this;
  copy.set_fragment(std::nullopt);
  return copy;
}

// Replaces both parts at once; an empty argument removes that part. The arguments are taken as raw
// text and encoded here, though a "%" in them stays as it is.
void Url::set_credentials(std::string_view username, std::string_view password) {
  // URLs without a host, with an empty host, or of the file scheme cannot carry credentials.
  if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty ||
      static_cast<Scheme>(scheme_kind_) == Scheme::File) {
    return;
  }
  // Built in a separate string, so the arguments may be views of this URL's own href_, such as
  // username().
  std::string next;
  next.reserve(href_.size() + username.size() + password.size() + 2);
  next.append(href_, 0, username_begin_);
  append_encoded(next, username, kUserinfoSet);
  const auto user_end = static_cast<std::uint32_t>(next.size());
  std::uint32_t pass_begin = user_end;
  std::uint32_t pass_end = user_end;
  if (!password.empty()) {
    next += ':';
    pass_begin = static_cast<std::uint32_t>(next.size());
    append_encoded(next, password, kUserinfoSet);
    pass_end = static_cast<std::uint32_t>(next.size());
  }
  // Needed as soon as either part is present: with an empty user name and the password "p" the
  // text is ":p@".
  if (pass_end != username_begin_) {
    next += '@';
  }
  const auto new_host_begin = static_cast<std::uint32_t>(next.size());
  next.append(href_, host_begin_);
  const auto shift = [delta = static_cast<std::int64_t>(new_host_begin) - host_begin_](
                         std::uint32_t& offset) { offset = static_cast<std::uint32_t>(offset + delta); };
  shift(host_end_);
  shift(authority_end_);
  shift(path_begin_);
  shift(query_begin_);
  shift(fragment_begin_);
  host_begin_ = new_host_begin;
  username_end_ = user_end;
  password_begin_ = pass_begin;
  password_end_ = pass_end;
  href_ = std::move(next);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  // Cuts off the old fragment with its "#". Without one, fragment_begin_ is the size of href_ and
  // nothing changes; in both cases the new "#" lands exactly at fragment_begin_, which therefore
  // needs no update.
  href_.resize(fragment_begin_);
  has_fragment_ = fragment.has_value();
  if (fragment) {
    href_ += '#';
    append_encoded(href_, *fragment, kFragmentSet);
  }
}

std::string Url::protocol() const {
  std::string text(scheme());
  text += ':';
  return text;
}

std::string Url::host_with_port() const {
  std::string text(host());
  if (port_) {
    text += ':';
    text += std::to_string(*port_);
  }
  return text;
}

std::string Url::port_text() const {
  return port_ ? std::to_string(*port_) : std::string();
}

// An empty query gives an empty text, the same as no query; query() is the one to ask when the
// difference matters.
std::string Url::search() const {
  const auto q = query();
  if (!q || q->empty()) {
    return {};
  }
  std::string text = "?";
  text += *q;
  return text;
}

std::string Url::hash() const {
  const auto f = fragment();
  if (!f || f->empty()) {
    return {};
  }
  std::string text = "#";
  text += *f;
  return text;
}

std::string_view to_string(ParseError e) noexcept {
  switch (e) {
    case ParseError::MissingSchemeNonRelativeUrl:
      return "missing-scheme-non-relative-URL";
    case ParseError::InvalidHost:
      return "host-invalid";
    case ParseError::InvalidPort:
      return "port-invalid";
    case ParseError::InvalidCredentials:
      return "credentials-invalid";
    case ParseError::Other:
      break;
  }
  return "URL-invalid";
}

// Boost.System finds this function by argument-dependent lookup and calls it when value() is used
// on a result that holds a ParseError. It must not return.
void throw_exception_from_error(const ParseError& e, const boost::source_location&) {
  throw std::invalid_argument(std::string(to_string(e)));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_percent_decoded(out, text);
  return out;
}

}  // namespace url
