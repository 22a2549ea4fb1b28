/*
 * Checks the random name machinery from the bottom up: SipHash against fixed vectors, the seed
 * made from clock and thread, the Wyrand sequence for a given seed, and the reduction of a draw to
 * a smaller range. Those steps are deterministic, so exact values are expected of them. The
 * temporary names at the top vary from call to call and are checked only for shape and for being
 * distinct.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rebrand/siphash.hpp"
#include "rebrand/temp_name.hpp"
#include "rebrand/wyrand.hpp"

namespace tvcr::rebrand {
namespace {

// Byte i holds the value i, so n = 3 gives 00 01 02. The zero byte at the front survives because
// the string is built by appending and carries its own length.
std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i);
  return s;
}

// The reference vectors of the SipHash paper's code: key 00..0f, message 00..n-1. They check the
// round function, the block loading and the length byte that SipHash-1-3 shares.
TEST(SipHash, TwoFourMatchesTheReferenceVectors) {
  // The key bytes 00..0f read as two little-endian words, which is why 07 is the top byte of k0.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // Lengths 7 and 15 stop one byte short of a full 8-byte block, 8 and 16 end exactly on one, and
  // 63 is seven blocks plus seven bytes.
  const struct {
    std::size_t len;
    std::uint64_t hash;
  } cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((siphash<2, 4>(k0, k1, counting_bytes(c.len))), c.hash) << c.len;
  }
}

// Expected values from CPython, whose bytes hash is SipHash-1-3: with PYTHONHASHSEED=0 its key
// is (0, 0), e.g. hash(b"abc") & (2**64 - 1).
TEST(SipHash, OneThreeUnderTheZeroKeyMatchesAnIndependentImplementation) {
  const struct {
    std::string message;
    std::uint64_t hash;
  } cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abc", 0xc03bc3a0042630f2ULL},
      {"tal-vessa", 0x86f06c4755c039feULL},
      {counting_bytes(8), 0xead411e67ebe2eeaULL},
      {counting_bytes(20), 0x639e355ae68c0100ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13(0, 0, c.message), c.hash) << c.message;
}

// The "<" format packs without padding, so the hashed message is 8 + 4 + 8 = 20 bytes: two full
// blocks and a tail of four.
TEST(SipHash, SeedHashesClockAndThreadLittleEndian) {
  // hash(struct.pack("<QIQ", secs, nanos, tid)) under PYTHONHASHSEED=0
  EXPECT_EQ(seed_from(1, 2, 3), 0x0753020b47be42e0ULL);
  EXPECT_EQ(seed_from(123456789, 987654321, 4242), 0x40c75d1bfa6acb8eULL);
}

TEST(Wyrand, ProducesTheHandComputedSequence) {
  const struct {
    std::uint64_t seed;
    std::uint64_t draws[4];
  } cases[] = {
      {0,
       {0x9a45cd888d59f0d6ULL, 0x01445b6a189663f5ULL, 0x1842218b97e7a496ULL,
        0x4dda1bc7277a55f9ULL}},
      {42,
       {0xca71d87c76983989ULL, 0x7e5ba61552085fc6ULL, 0xcdf101e3bab88b9fULL,
        0x0a3825ad73267808ULL}},
  };
  for (const auto& c : cases) {
    Wyrand generator(c.seed);
    for (const std::uint64_t expected : c.draws) EXPECT_EQ(generator.next(), expected) << c.seed;
  }
}

TEST(Wyrand, ChoiceRejectsTheBiasedLowHalvesAndKeepsTheHighHalf) {
  // The draw is multiplied by 62 into 128 bits and the high half is the result. The largest draw
  // gives 62 * 2^64 - 62, so 61. The half-way draw gives 31 * 2^64 + 62, so 31; without its + 1
  // the low half would be 0 and the draw rejected.
  const struct {
    std::vector<std::uint64_t> draws;
    std::uint64_t value;
    std::size_t draws_used;
  } cases[] = {
      {{1}, 0, 1},                              // low half 62: kept
      {{0, 5}, 0, 2},                           // low half 0 < 16: drawn again
      {{~std::uint64_t{0}}, 61, 1},             // the largest draw gives the last character
      {{(std::uint64_t{1} << 63) + 1}, 31, 1},  // half way
  };
  for (const auto& c : cases) {
    std::size_t used = 0;
    // at() throws once the listed draws run out, so a loop that rejects too much fails here
    // instead of reading past the end.
    const auto value = uniform_below(62, [&] { return c.draws.at(used++); });
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.draws_used);
  }
  // The rejection bound is 2^64 mod 62, reached in 64-bit arithmetic by wrapping 0 - 62 first.
  EXPECT_EQ((0 - std::uint64_t{62}) % 62, 16u);
}

TEST(TempName, IsDotTmpAndSixAlphanumericsAndVaries) {
  const std::regex shape(R"(\.tmp[A-Za-z0-9]{6})");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string name = temp_name();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  // With 62^6 possible names, a chance repeat among 50 is negligible, so a smaller set points to a
  // repeating generator.
  EXPECT_EQ(seen.size(), 50u);
  std::string other;
  // The join completes the write to other before this thread reads it.
  std::thread([&] { other = temp_name(); }).join();
  EXPECT_TRUE(std::regex_match(other, shape)) << other;
  EXPECT_FALSE(seen.contains(other));
}

}  // namespace
}  // namespace tvcr::rebrand
