#include "http_client/fast_random.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Boundary, ThreadsHaveTheirOwnGenerators) {
  // Seeded from fresh random keys, two threads start from different states.
  std::vector<std::uint64_t> a;
  std::vector<std::uint64_t> b;
  std::thread ta([&] {
    for (int i = 0; i < 4; ++i) {
      a.push_back(http_client::fast_random());
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 4; ++i) {
      b.push_back(http_client::fast_random());
    }
  });
  ta.join();
  tb.join();
  EXPECT_NE(a, b);
  EXPECT_EQ(std::set<std::uint64_t>(a.begin(), a.end()).size(), 4u);
}

TEST(SipHash, PublishedVectorsOfSipHash24) {
  // Key 00..0f; messages 00, 01, 02, ... of length 0, 8 and 15 (from the SipHash paper and its reference
  // vectors).
  const std::uint64_t k0 = 0x0706050403020100ULL;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (int i = 0; i < 15; ++i) {
    message.push_back(static_cast<char>(i));
  }
  EXPECT_EQ(http_client::siphash(2, 4, k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(http_client::siphash(2, 4, k0, k1, std::string_view(message).substr(0, 8)),
            0x93f5f5799a932462ULL);
  EXPECT_EQ(http_client::siphash(2, 4, k0, k1, message), 0xa129ca6149be45e5ULL);
  // The seed uses one compression and three finalization rounds.
  EXPECT_NE(http_client::siphash(1, 3, k0, k1, message), http_client::siphash(2, 4, k0, k1, message));
}

}  // namespace
