#include "settings/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tvcr {
namespace {

constexpr std::array<std::string_view, kCodingCount> kCodingNames = {"br", "gzip", "zstd"};

// Splits at "," and hands each item to `take`; stops at the first error it returns.
template <class Take>
std::optional<std::string> for_each_item(std::string_view value, Take take) {
  if (value.empty()) return "empty value";
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto item =
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    if (item.empty()) return "empty item in the list";
    if (auto error = take(item)) return error;
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// Why a prefix can never match a path the static service serves, if it cannot.
std::optional<std::string> prefix_problem(std::string_view prefix) {
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() != '/')
    return fmt::format("'{}' does not begin and end with '/' (the root '/' alone is refused)",
                       prefix);
  const auto inner = prefix.substr(1, prefix.size() - 2);
  std::size_t start = 0;
  while (start <= inner.size()) {
    const auto slash = inner.find('/', start);
    const auto segment =
        inner.substr(start, slash == std::string_view::npos ? inner.npos : slash - start);
    if (segment.empty()) return fmt::format("'{}' has an empty segment", prefix);
    if (segment.front() == '.')
      return fmt::format("'{}' has a segment starting with '.', which is never served", prefix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view coding_name(Coding coding) {
  return kCodingNames[static_cast<std::size_t>(coding)];
}

namespace settings {

Expected<std::vector<Coding>, std::string> parse_compress(std::string_view value) {
  std::vector<Coding> codings;
  const auto error = for_each_item(value, [&](std::string_view item) -> std::optional<std::string> {
    const auto known = std::find(kCodingNames.begin(), kCodingNames.end(), item);
    if (known == kCodingNames.end())
      return fmt::format("unknown encoding '{}' (expected br, gzip or zstd)", item);
    const auto coding = static_cast<Coding>(known - kCodingNames.begin());
    if (std::find(codings.begin(), codings.end(), coding) != codings.end())
      return fmt::format("encoding '{}' listed twice", item);
    codings.push_back(coding);
    return std::nullopt;
  });
  if (error) return Unexpected{*error};
  return codings;
}

Expected<ValidatorMode, std::string> parse_validators(std::string_view value) {
  if (value == "content") return ValidatorMode::Content;
  if (value.empty()) return Unexpected{std::string("empty value")};
  return Unexpected{fmt::format("unknown mode '{}' (expected content)", value)};
}

Expected<std::vector<std::string>, std::string> parse_immutable(std::string_view value) {
  std::vector<std::string> prefixes;
  const auto error = for_each_item(value, [&](std::string_view item) -> std::optional<std::string> {
    if (auto problem = prefix_problem(item)) return problem;
    if (std::find(prefixes.begin(), prefixes.end(), item) != prefixes.end())
      return fmt::format("'{}' listed twice", item);
    prefixes.emplace_back(item);
    return std::nullopt;
  });
  if (error) return Unexpected{*error};
  return prefixes;
}

}  // namespace settings
}  // namespace tvcr
