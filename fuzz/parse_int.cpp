// The strict integer parser against a plain reference: accept exactly "+"? digits, in range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/parse_int.hpp"

namespace {

// Each input is parsed twice, by a digit-by-digit reference and by parse_unsigned, first with the
// limit 65535 and then with the largest 64-bit value. A disagreement on acceptance, or on an
// accepted value, traps.
bool reference_accepts(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Keeps long digit runs from wrapping 128 bits while later characters are still checked: with
    // max 65535, "655360" stays at 65536 and is refused.
    if (v > max) v = static_cast<unsigned __int128>(max) + 1;  // saturate
  }
  if (v > max) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::uint64_t max : {std::uint64_t{65535}, ~std::uint64_t{0}}) {
    std::uint64_t expected = 0;
    const bool ok = reference_accepts(text, max, expected);
    const auto got = tvcr::settings::parse_unsigned(text, max);
    if (ok != got.has_value()) __builtin_trap();
    if (ok && *got != expected) __builtin_trap();
  }
  return 0;
}
