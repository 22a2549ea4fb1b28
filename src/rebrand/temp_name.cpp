/*
 * Builds temporary names from a generator that each thread seeds once from the clock and its
 * thread id. Names are random but not checked for uniqueness; create_working_copy_in() finds
 * collisions when mkdir() fails.
 */
#include "rebrand/temp_name.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <optional>

#include "rebrand/siphash.hpp"
#include "rebrand/wyrand.hpp"

namespace tvcr::rebrand {
namespace {

void put_le(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

Wyrand& thread_generator() {
  // One generator per thread needs no lock, and the thread id in the seed tells apart threads that
  // start on the same clock reading.
  thread_local std::optional<Wyrand> generator;
  if (!generator) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    generator.emplace(seed_from(static_cast<std::uint64_t>(now.tv_sec),
                                static_cast<std::uint32_t>(now.tv_nsec), tid));
  }
  return *generator;
}

}  // namespace

std::uint64_t seed_from(std::uint64_t seconds, std::uint32_t nanos, std::uint64_t thread_id) {
  // Packed without padding: 8 + 4 + 8 = 20 bytes, at offsets 0, 8 and 12.
  unsigned char bytes[20];
  put_le(bytes, seconds, 8);
  put_le(bytes + 8, nanos, 4);
  put_le(bytes + 12, thread_id, 8);
  return siphash13(0, 0, std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string temp_name() {
  Wyrand& generator = thread_generator();
  std::string name(kNamePrefix);
  for (std::size_t i = 0; i < kRandomChars; ++i) {
    name += kNameAlphabet[uniform_below(kNameAlphabet.size(), [&] { return generator.next(); })];
  }
  return name;
}

}  // namespace tvcr::rebrand
