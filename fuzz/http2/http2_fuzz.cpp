// Fuzz target for the HTTP/2 side of the service: the data is the frames a client sends after the
// prior-knowledge preface on one connection, before it closes its sending side. The real service serves
// them: nghttp2's session, the stream states of the connection, the host check, CORS, router, body reading,
// the JSON extractor and the handlers.
//
// Checked besides the sanitizers: the service writes whole frames, starting with its SETTINGS; its header
// blocks decode; no reply has status 500 (a handler that threw).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/exchange.hpp"
#include "fuzz/support/h2_frames.hpp"
#include "lib/text/ascii.hpp"

namespace {

constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http2_fuzz: %s\n", what);
  std::abort();
}

// Whether the client's header blocks, decoded as the service decodes them, carry an authorization field
// with a bearer credential. Blocks after one that fails to decode are never read by the service.
bool sends_bearer(std::string_view frames) {
  fuzz::h2::HeaderBlocks blocks;
  bool found = false;
  const auto on_field = [&found](std::uint32_t, std::string_view name, std::string_view value) {
    if (text::iequals(name, "authorization") && fuzz::mentions_bearer(value)) {
      found = true;
    }
  };
  for (const fuzz::h2::Frame& frame : fuzz::h2::split_frames(frames)) {
    if (!blocks.feed(frame, on_field) || found) {
      break;
    }
  }
  return found;
}

void check_reply(std::string_view output) {
  if (output.empty()) {
    return;
  }
  std::size_t rest = 0;
  const auto frames = fuzz::h2::split_frames(output, &rest);
  if (rest != 0) {
    fail("the service wrote a partial frame");
  }
  if (frames.front().type != fuzz::h2::frame_settings || frames.front().stream != 0 ||
      (frames.front().flags & fuzz::h2::flag_ack) != 0) {
    fail("the service did not start with its SETTINGS");
  }
  fuzz::h2::HeaderBlocks blocks;
  const auto on_field = [](std::uint32_t, std::string_view name, std::string_view value) {
    if (name == ":status" && value == "500") {
      fail("a handler failed");
    }
  };
  for (const fuzz::h2::Frame& frame : frames) {
    if (!blocks.feed(frame, on_field)) {
      fail("a header block of the service does not decode");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frames(reinterpret_cast<const char*>(data), size);
  if (sends_bearer(frames)) {
    return -1;
  }
  std::string input(preface);
  input.append(frames);
  check_reply(fuzz::exchange(input));
  return 0;
}
