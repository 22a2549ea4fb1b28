#pragma once
// Small text helpers every module shares.
#include <string_view>

namespace tvcr {

// `s` without the leading and trailing characters of `blanks`: by default HTTP's optional
// whitespace (spaces and tabs).
constexpr std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace tvcr
