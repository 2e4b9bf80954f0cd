// A fast generator of random 64-bit values for texts that must not repeat (multipart boundaries), not
// for secrets: one xorshift64* state per thread, seeded from the operating system's random keys.
#pragma once

#include <cstdint>
#include <string_view>

namespace http_client {

// The next value of the calling thread's generator (xorshift64*). Each thread's state is seeded on its
// first draw from SipHash-1-3, under a pair of random keys from the operating system, of the counter 1,
// 2, 3... (8 bytes, little-endian) until the hash is not zero. No lock.
std::uint64_t fast_random();

// SipHash with `c` compression and `d` finalization rounds of `data` under the key (k0, k1), where k0 holds
// key bytes 0..7 and k1 bytes 8..15, little-endian. SipHash-1-3 seeds the generator; other round counts are
// here for checking against published vectors.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace http_client
