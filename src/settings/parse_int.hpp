#pragma once
// Strict unsigned decimal parsing: one optional "+", then ASCII digits only.
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/expected.hpp"

namespace tvcr::settings {

enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };

struct IntError {
  IntErrorKind kind;
  // "cannot parse integer from empty string" and its siblings: each names its kind.
  std::string_view describe() const;
};

Expected<std::uint64_t, IntError> parse_unsigned(std::string_view text, std::uint64_t max);

template <class T>
Expected<T, IntError> parse_unsigned(std::string_view text) {
  auto v = parse_unsigned(text, std::numeric_limits<T>::max());
  if (!v) return Unexpected{v.error()};
  return static_cast<T>(*v);
}

}  // namespace tvcr::settings
