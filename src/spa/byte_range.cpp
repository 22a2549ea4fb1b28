/*
 * Reduces a Range value to one stretch of a file. The characters are checked first, then the unit,
 * then each comma-separated spec is parsed against the file's length. Parsing goes on after a
 * range has been chosen, so a malformed spec further along still fails the whole value:
 * "bytes=0-9,x" is not satisfiable.
 */
#include "spa/byte_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/text.hpp"

namespace tvcr::spa {
namespace {

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

std::optional<std::uint64_t> parse_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A number too large for 64 bits counts as malformed; it is not clamped.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One "first-last", "first-" or "-suffix"; nothing when it is malformed. An empty range means
// it lies outside the file.
std::optional<ByteRange> parse_spec(std::string_view spec, std::uint64_t file_length) {
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto head = trim(spec.substr(0, dash));
  const auto tail = trim(spec.substr(dash + 1));

  if (head.empty()) {
    const auto suffix = parse_number(tail);
    if (!suffix) return std::nullopt;
    // Of a 100-byte file, "-30" gives first 70 and length 30, and "-500" gives the whole file.
    // "-0", or an empty file, gives length 0, which the caller passes over.
    const auto length = std::min(*suffix, file_length);
    return ByteRange{file_length - length, length};
  }
  const auto first = parse_number(head);
  if (!first) return std::nullopt;
  // Stands for an open end, as in "10-", and is cut to the file's last byte below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!tail.empty()) {
    const auto parsed = parse_number(tail);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = *parsed;
  }
  // Has to come before file_length - 1, which would wrap for an empty file; with length 0, any
  // first position returns here.
  if (*first >= file_length) return ByteRange{*first, 0};
  // Both ends are included, hence the + 1: "90-200" of 100 bytes gives 99 - 90 + 1 = 10.
  return ByteRange{*first, std::min(last, file_length - 1) - *first + 1};
}

}  // namespace

Expected<ByteRange, RangeError> first_satisfiable_range(std::string_view value,
                                                        std::uint64_t file_length) {
  if (!is_visible_ascii(value)) return Unexpected{RangeError::NotVisibleAscii};
  constexpr std::string_view kUnit = "bytes=";
  // The unit is matched exactly, so "Bytes=" is refused.
  if (value.substr(0, kUnit.size()) != kUnit) return Unexpected{RangeError::NotSatisfiable};
  value.remove_prefix(kUnit.size());

  std::optional<ByteRange> chosen;
  while (true) {
    const auto comma = value.find(',');
    const auto spec = trim(value.substr(0, comma));
    // Empty specs between commas are skipped.
    if (!spec.empty()) {
      const auto range = parse_spec(spec, file_length);
      if (!range) return Unexpected{RangeError::NotSatisfiable};
      if (!chosen && range->length > 0) chosen = range;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!chosen) return Unexpected{RangeError::NotSatisfiable};
  return *chosen;
}

}  // namespace tvcr::spa
