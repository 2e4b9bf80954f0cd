#include "lib/text/utf8.hpp"

namespace text {

namespace {

// The shape of the sequence a lead byte starts: how many continuation bytes follow, and the range of the
// first of them (which excludes overlong forms, surrogates and code points above U+10FFFF). `trail` is 0
// for a byte that starts no multi-byte sequence.
struct Lead {
  std::size_t trail = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) noexcept {
  if (b >= 0xC2 && b <= 0xDF) {
    return {1, 0x80, 0xBF};
  }
  if (b >= 0xE0 && b <= 0xEF) {
    return {2, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  }
  if (b >= 0xF0 && b <= 0xF4) {
    return {3, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

// How many bytes at the start of `bytes` (not empty, first byte not ASCII) belong to a well-formed sequence
// or to the start of one: the whole sequence when `complete` is set, else its maximal subpart (at least
// the first byte).
std::size_t scan(std::string_view bytes, bool& complete) noexcept {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[0]));
  complete = false;
  if (lead.trail == 0) {
    return 1;
  }
  std::size_t i = 1;
  for (; i <= lead.trail; ++i) {
    if (i >= bytes.size()) {
      return i;
    }
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char low = i == 1 ? lead.low : 0x80;
    const unsigned char high = i == 1 ? lead.high : 0xBF;
    if (b < low || b > high) {
      return i;
    }
  }
  complete = true;
  return i;
}

}  // namespace

std::size_t valid_sequence_length(std::string_view bytes) noexcept {
  if (bytes.empty()) {
    return 0;
  }
  if (static_cast<unsigned char>(bytes[0]) < 0x80) {
    return 1;
  }
  bool complete = false;
  const std::size_t n = scan(bytes, complete);
  return complete ? n : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence_length(bytes.substr(i));
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    bool complete = false;
    const std::size_t n = scan(bytes.substr(i), complete);
    if (!complete) {
      out.append(bytes.data() + run, i - run);
      out += replacement_character;
      run = i + n;
    }
    i += n;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::size_t utf8_cut_length(std::string_view bytes, std::size_t limit) noexcept {
  if (limit >= bytes.size()) {
    return bytes.size();
  }
  std::size_t cut = limit;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  return cut;
}

}  // namespace text
