#pragma once
// The wyrand generator and an unbiased choice among n values built on it.
#include <cstdint>

namespace tvcr::rebrand {

class Wyrand {
 public:
  explicit Wyrand(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x2d358dccaa6c78a5ULL;
    const unsigned __int128 t =
        static_cast<unsigned __int128>(state_) * (state_ ^ 0x8bb84b93962eacc9ULL);
    return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
  }

 private:
  std::uint64_t state_;
};

// A value in [0, n) from draws: r * n as a 128-bit product, drawing again while its low half is
// below 2^64 mod n, the high half being the value.
template <class Draw>
std::uint64_t uniform_below(std::uint64_t n, Draw&& draw) {
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(draw()) * n;
    if (static_cast<std::uint64_t>(m) >= threshold) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace tvcr::rebrand
