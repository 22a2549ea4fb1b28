#pragma once
// Random names for the working copy: ".tmp" and 6 letters or digits.
#include <cstdint>
#include <string>
#include <string_view>

namespace tvcr::rebrand {

inline constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kNamePrefix = ".tmp";
inline constexpr std::size_t kRandomChars = 6;

// The seed of a thread's generator: SipHash-1-3 under the key (0, 0) of the monotonic clock
// (seconds as 64 bits, nanoseconds as 32 bits) and the thread id (64 bits), little-endian.
std::uint64_t seed_from(std::uint64_t seconds, std::uint32_t nanos, std::uint64_t thread_id);

// A fresh name from this thread's generator, seeded on the thread's first call.
std::string temp_name();

}  // namespace tvcr::rebrand
