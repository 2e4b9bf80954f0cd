// UTF-8: validation, and the one lossy decoding the program uses for bytes that ought to be UTF-8.
//
// Well-formed means the sequences of the Unicode standard's table of well-formed byte sequences (no
// overlong forms, no surrogates, nothing above U+10FFFF). The lossy decoding replaces each maximal subpart
// of an ill-formed sequence with one U+FFFD, as the Unicode standard recommends and the WHATWG Encoding
// standard's decoder does: the longest start of a well-formed sequence is one replacement, and a byte that
// can start no well-formed sequence is a replacement of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed sequence at the start of `bytes` (1 to 4), or 0 when it does not start one
// (an empty text included).
std::size_t valid_sequence_length(std::string_view bytes) noexcept;

// Appends the bytes decoded lossily: well-formed sequences as they are, each maximal subpart of an
// ill-formed one as U+FFFD. The result is well-formed UTF-8.
void append_utf8_lossy(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// The largest length of at most `limit` at which `bytes` can be cut without splitting a well-formed
// sequence: `limit` stepped back over at most three continuation bytes (ill-formed text may be cut
// anywhere). `limit` at or beyond the end gives the whole length.
std::size_t utf8_cut_length(std::string_view bytes, std::size_t limit) noexcept;

}  // namespace text
