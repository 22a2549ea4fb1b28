/*
 * Turns the text of three delivery settings into typed values, or into a message saying what is
 * wrong. The two list settings share one splitter, which hands each item to a converter and passes
 * the converter's message on unchanged; the mode setting is compared as a whole. Nothing is
 * trimmed, so a space belongs to its item: "br, gzip" fails at " gzip".
 */
#include "settings/delivery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tvcr {
namespace {

// In the order of the Coding enumerators: an index here is cast to a Coding and back, so "gzip" at
// index 1 has to be Coding::Gzip.
constexpr std::array<std::string_view, kCodingCount> kCodingNames = {"br", "gzip", "zstd"};
constexpr std::string_view kEmptyValue = "empty value";

// A list split at ","; `convert` turns each item into its value or says what is wrong with it.
// The first error ends the parse. An item may appear once: `what` names it in the complaint.
template <class T, class Convert>
Expected<std::vector<T>, std::string> parse_list(std::string_view value, std::string_view what,
                                                 Convert convert) {
  if (value.empty()) return Unexpected{std::string(kEmptyValue)};
  std::vector<T> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto item =
        value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
    // A trailing comma ends here too: for "br," the second round starts at the end of the text and
    // takes an empty item.
    if (item.empty()) return Unexpected{std::string("empty item in the list")};
    auto converted = convert(item);
    if (!converted) return Unexpected{std::move(converted).error()};
    // Compares converted values, not their text, so T needs an operator==.
    if (std::find(items.begin(), items.end(), *converted) != items.end())
      return Unexpected{fmt::format("{}'{}' listed twice", what, item)};
    items.push_back(std::move(*converted));
    if (comma == std::string_view::npos) return items;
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
  // The bound includes the end so that a final empty segment is seen. For "//" inner is empty and
  // the body still has to run once to refuse it; "/a//" is refused on its second round.
  while (start <= inner.size()) {
    const auto slash = inner.find('/', start);
    const auto segment =
        inner.substr(start, slash == std::string_view::npos ? inner.npos : slash - start);
    if (segment.empty()) return fmt::format("'{}' has an empty segment", prefix);
    // Covers "." and ".." as well as hidden names. Reading the front relies on the empty check
    // above.
    if (segment.front() == '.')
      return fmt::format("'{}' has a segment starting with '.', which is never served", prefix);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

Expected<Coding, std::string> coding_of(std::string_view item) {
  const auto known = std::find(kCodingNames.begin(), kCodingNames.end(), item);
  if (known == kCodingNames.end())
    return Unexpected{fmt::format("unknown encoding '{}' (expected br, gzip or zstd)", item)};
  // The distance from the start of the table is the enumerator's value.
  return static_cast<Coding>(known - kCodingNames.begin());
}

Expected<std::string, std::string> prefix_of(std::string_view item) {
  if (auto problem = prefix_problem(item)) return Unexpected{std::move(*problem)};
  return std::string(item);
}

}  // namespace

std::string_view coding_name(Coding coding) {
  return kCodingNames[static_cast<std::size_t>(coding)];
}

namespace settings {

Expected<std::vector<Coding>, std::string> parse_compress(std::string_view value) {
  return parse_list<Coding>(value, "encoding ", coding_of);
}

Expected<ValidatorMode, std::string> parse_validators(std::string_view value) {
  if (value == "content") return ValidatorMode::Content;
  if (value.empty()) return Unexpected{std::string(kEmptyValue)};
  return Unexpected{fmt::format("unknown mode '{}' (expected content)", value)};
}

Expected<std::vector<std::string>, std::string> parse_immutable(std::string_view value) {
  return parse_list<std::string>(value, "", prefix_of);
}

}  // namespace settings
}  // namespace tvcr
