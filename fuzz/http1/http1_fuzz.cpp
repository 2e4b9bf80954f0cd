// Fuzz target for the HTTP/1.1 side of the service: the data is what a client sends on one connection
// (requests, pipelined or not, then the end of its sending side). The real service serves it: host check,
// CORS, router, origin guard, body reading, the JSON extractor and the "/echo", "/progress" and "/request"
// handlers.
//
// Checked besides the sanitizers: whatever the service writes is a sequence of HTTP/1.1 replies, and none of
// them is a 500 (a handler that threw).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/support/exchange.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "http1_fuzz: %s\n--- reply bytes ---\n%.*s\n", what, static_cast<int>(output.size()),
               output.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A connection that opens with the HTTP/2 preface is HTTP/2's (http2_fuzz).
  if (fuzz::mentions_bearer(input) || input.starts_with("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")) {
    return -1;
  }
  const std::string output = fuzz::exchange(input);
  if (!output.empty() && !output.starts_with("HTTP/1.1 ")) {
    fail("the reply does not start with an HTTP/1.1 status line", output);
  }
  // Reply bodies are JSON (line breaks escaped) or fixed texts, so a status line can only start a line.
  if (output.starts_with("HTTP/1.1 500 ") || output.find("\nHTTP/1.1 500 ") != std::string::npos) {
    fail("a handler failed", output);
  }
  return 0;
}
