#include "http_client/fast_random.hpp"

#include <array>
#include <cstddef>
#include <random>

#include "lib/sys/sockets.hpp"

namespace http_client {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int c) noexcept {
    v3 ^= m;
    for (int i = 0; i < c; ++i) {
      round();
    }
    v0 ^= m;
  }
};

std::uint64_t load_le(const char* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    m |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return m;
}

// Two random 64-bit keys from the kernel's generator; std::random_device when that is unavailable.
std::array<std::uint64_t, 2> random_keys() {
  std::array<std::uint64_t, 2> keys{};
  if (sys::kernel_random_bytes(keys.data(), sizeof keys)) {
    return keys;
  }
  std::random_device device;
  for (auto& k : keys) {
    k = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  return keys;
}

std::uint64_t seed() {
  const auto keys = random_keys();
  for (std::uint64_t counter = 1;; ++counter) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<char>((counter >> (8 * i)) & 0xff);
    }
    const std::uint64_t hash = siphash(1, 3, keys[0], keys[1], std::string_view(bytes, sizeof bytes));
    if (hash != 0) {
      return hash;
    }
  }
}

// 0 until the thread's first draw; a seeded state is never 0 (xorshift keeps a non-zero state non-zero).
thread_local std::uint64_t t_rng_state = 0;

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() - data.size() % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    s.compress(load_le(data.data() + i, 8), c);
  }
  const std::uint64_t last = (static_cast<std::uint64_t>(data.size() & 0xff) << 56) |
                             load_le(data.data() + whole, data.size() - whole);
  s.compress(last, c);
  s.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) {
    s.round();
  }
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t fast_random() {
  if (t_rng_state == 0) {
    t_rng_state = seed();
  }
  std::uint64_t x = t_rng_state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  t_rng_state = x;
  return x * 0x2545F4914F6CDD1DULL;
}

}  // namespace http_client
