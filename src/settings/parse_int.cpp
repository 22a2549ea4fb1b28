/*
 * Converts decimal text to an unsigned number no greater than a limit given by the caller, and
 * gives each kind of failure a fixed wording.
 */
#include "settings/parse_int.hpp"

namespace tvcr::settings {

std::string_view IntError::describe() const {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string (kind: empty)";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string (kind: invalid digit)";
    case IntErrorKind::PosOverflow:
      return "number too large to fit in target type (kind: too large)";
  }
  return "invalid integer";
}

Expected<std::uint64_t, IntError> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return Unexpected{IntError{IntErrorKind::Empty}};
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" is an invalid digit, not an empty text.
  if (text.empty()) return Unexpected{IntError{IntErrorKind::InvalidDigit}};
  std::uint64_t value = 0;
  bool overflow = false;
  // The limit is tested before multiplying, so value never wraps. With max 65535 and value 6553, a
  // digit 5 passes, as (65535 - 5) / 10 is 6553, but a 6 overflows, as (65535 - 6) / 10 is 6552.
  // The subtraction needs max to be at least 9.
  for (const char c : text) {
    if (c < '0' || c > '9') return Unexpected{IntError{IntErrorKind::InvalidDigit}};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Keep scanning after an overflow: a later bad character still makes it an invalid digit.
    if (!overflow && (value > (max - digit) / 10)) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return Unexpected{IntError{IntErrorKind::PosOverflow}};
  return value;
}

}  // namespace tvcr::settings
