/*
 * Hashes a byte string to 64 bits under a key of two 64-bit words. siphash() mixes the message
 * into a four-word state one little-endian word at a time, adds a last block carrying the length,
 * and folds the state into one word. siphash13() fixes the round counts.
 */
#pragma once
// SipHash with a configurable number of compression and finalisation rounds; the working copy's
// name generator is seeded with SipHash-1-3.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tvcr::rebrand {

namespace detail {

// `b` must lie between 1 and 63, as a shift by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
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
};

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Starts at the highest byte, so the value does not depend on the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace detail

template <int CompressionRounds, int FinalRounds>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  detail::SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                     k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t n = message.size();
  // Rounded down to a multiple of 8: 20 bytes give 16, leaving 4 for the tail.
  const std::size_t whole = n & ~std::size_t{7};
  const auto compress = [&](std::uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };
  for (std::size_t i = 0; i < whole; i += 8) compress(detail::load_le64(p + i));
  unsigned char tail[8] = {};
  std::memcpy(tail, p + whole, n - whole);
  // At most 7 bytes are left over, so the last one is free for the length modulo 256.
  tail[7] = static_cast<unsigned char>(n);
  compress(detail::load_le64(tail));
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) {
  return siphash<1, 3>(k0, k1, message);
}

}  // namespace tvcr::rebrand
