// Reading HTTP/2 frames and their header blocks, for the checks of the HTTP/2 fuzz target: what a client
// sent (to see which header fields the service decoded) and what the service answered.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

typedef struct nghttp2_hd_inflater nghttp2_hd_inflater;

namespace fuzz::h2 {

inline constexpr std::uint8_t frame_data = 0x0;
inline constexpr std::uint8_t frame_headers = 0x1;
inline constexpr std::uint8_t frame_settings = 0x4;
inline constexpr std::uint8_t frame_push_promise = 0x5;
inline constexpr std::uint8_t frame_continuation = 0x9;

inline constexpr std::uint8_t flag_ack = 0x1;
inline constexpr std::uint8_t flag_end_headers = 0x4;
inline constexpr std::uint8_t flag_padded = 0x8;
inline constexpr std::uint8_t flag_priority = 0x20;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;  // reserved bit cleared
  std::string_view payload;  // views the bytes given to split_frames
};

// The whole frames at the start of `bytes`, in order. `rest` (when given) receives the count of bytes after
// the last whole frame (0 when the bytes end on a frame boundary).
std::vector<Frame> split_frames(std::string_view bytes, std::size_t* rest = nullptr);

// Decodes the header blocks of a sequence of frames with one HPACK decoder, as the receiving endpoint does:
// the fragment of each HEADERS or PUSH_PROMISE frame (padding and priority removed) and of the CONTINUATION
// frames after it, in frame order. Not copyable.
class HeaderBlocks {
 public:
  // Called for each decoded field with the frame's stream.
  using OnField = std::function<void(std::uint32_t stream, std::string_view name, std::string_view value)>;

  HeaderBlocks();
  ~HeaderBlocks();
  HeaderBlocks(const HeaderBlocks&) = delete;
  HeaderBlocks& operator=(const HeaderBlocks&) = delete;

  // Feeds one frame (frames that carry no header block are ignored). Returns false when the fragment is
  // malformed (padding or priority longer than the payload) or does not decode; the decoder is then
  // unusable and every later call returns false.
  bool feed(const Frame& frame, const OnField& on_field);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
  bool failed_ = false;
};

}  // namespace fuzz::h2
