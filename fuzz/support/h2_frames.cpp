/*
 * Cuts raw HTTP/2 bytes into frames and decodes the header fields they carry. The frames view the
 * given bytes, which must outlive them; feed strips padding and fixed fields and passes the
 * remainder to nghttp2's inflater. The inflater's table spans header blocks, so one HeaderBlocks
 * must get the frames of one direction in their original order.
 */
#include "fuzz/support/h2_frames.hpp"

#include <nghttp2/nghttp2.h>

#include <cstdlib>

namespace fuzz::h2 {

namespace {

constexpr std::size_t frame_header_size = 9;

std::uint32_t read_u24(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | std::uint32_t{p[2]};
}

// The mask drops the reserved top bit: 80 00 00 01 reads as stream 1.
std::uint32_t read_u31(const unsigned char* p) {
  return ((std::uint32_t{p[0]} & 0x7F) << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// The header block fragment of a frame; false when the padding or fixed fields do not fit its payload.
bool fragment_of(const Frame& frame, std::string_view& fragment) {
  std::string_view payload = frame.payload;
  if (frame.type == frame_continuation) {
    fragment = payload;
    return true;
  }
  std::size_t padding = 0;
  if ((frame.flags & flag_padded) != 0) {
    if (payload.empty()) {
      return false;
    }
    padding = static_cast<unsigned char>(payload.front());
    payload.remove_prefix(1);
  }
  // With both flags set, a 10-byte payload whose first byte is 2 has 9 bytes left here; 5 of
  // priority and 2 of padding leave a 2-byte fragment. The check must precede the removals, as
  // removing more than a view holds is undefined.
  const std::size_t fixed =
      frame.type == frame_push_promise ? 4 : ((frame.flags & flag_priority) != 0 ? 5 : 0);
  if (payload.size() < fixed + padding) {
    return false;
  }
  payload.remove_prefix(fixed);
  payload.remove_suffix(padding);
  fragment = payload;
  return true;
}

}  // namespace

std::vector<Frame> split_frames(std::string_view bytes, std::size_t* rest) {
  std::vector<Frame> frames;
  while (bytes.size() >= frame_header_size) {
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = read_u24(head);
    // A length of 5 needs 14 bytes; with 13 left, the loop stops and all 13 count as the rest.
    if (bytes.size() < frame_header_size + length) {
      break;
    }
    frames.push_back(Frame{head[3], head[4], read_u31(head + 5), bytes.substr(frame_header_size, length)});
    bytes.remove_prefix(frame_header_size + length);
  }
  if (rest != nullptr) {
    *rest = bytes.size();
  }
  return frames;
}

HeaderBlocks::HeaderBlocks() {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) {
    std::abort();
  }
}

HeaderBlocks::~HeaderBlocks() {
  nghttp2_hd_inflate_del(inflater_);
}

bool HeaderBlocks::feed(const Frame& frame, const OnField& on_field) {
  if (failed_) {
    return false;
  }
  if (frame.type != frame_headers && frame.type != frame_push_promise && frame.type != frame_continuation) {
    return true;
  }
  std::string_view fragment;
  if (!fragment_of(frame, fragment)) {
    failed_ = true;
    return false;
  }
  const bool final = (frame.flags & flag_end_headers) != 0;
  const auto* in = reinterpret_cast<const std::uint8_t*>(fragment.data());
  std::size_t left = fragment.size();
  // One call emits at most one field, so the loop goes on after a field even with no input left,
  // until the inflater reports the block's end or has nothing more to emit.
  for (;;) {
    nghttp2_nv field{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &field, &flags, in, left, final ? 1 : 0);
    if (used < 0) {
      failed_ = true;
      return false;
    }
    in += used;
    left -= static_cast<std::size_t>(used);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      on_field(frame.stream, std::string_view(reinterpret_cast<const char*>(field.name), field.namelen),
               std::string_view(reinterpret_cast<const char*>(field.value), field.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // Readies the inflater for the next block; its dynamic table is kept.
      nghttp2_hd_inflate_end_headers(inflater_);
      return true;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) {
      return true;
    }
  }
}

}  // namespace fuzz::h2
