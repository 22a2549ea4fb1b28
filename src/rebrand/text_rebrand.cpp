#include "rebrand/text_rebrand.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>

namespace tvcr::rebrand {
namespace {

constexpr std::string_view kProduct = "Tal Vessa";
constexpr std::string_view kProductEncoded = "Tal%20Vessa";
constexpr std::string_view kTitle = "<title>Console</title>";

const char* find(std::string_view haystack, std::string_view needle) {
  return static_cast<const char*>(
      ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()));
}

// Length of the leading run of ASCII bytes.
std::size_t ascii_prefix(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 32 <= bytes.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, bytes.data() + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool replace_all(std::string_view in, std::string_view pattern, std::string_view replacement,
                 std::string& out) {
  const char* hit = find(in, pattern);
  if (hit == nullptr) return false;
  out.clear();
  std::string_view rest = in;
  while (hit != nullptr) {
    const auto before = static_cast<std::size_t>(hit - rest.data());
    out.append(rest.data(), before);
    out.append(replacement);
    rest.remove_prefix(before + pattern.size());
    hit = find(rest, pattern);
  }
  out.append(rest);
  return true;
}

Rebrander::Rebrander(std::string_view brand)
    : brand_(brand), title_("<title>" + brand_ + " Console</title>") {}

bool Rebrander::apply(std::string_view in, std::string& out) {
  const std::pair<std::string_view, std::string_view> steps[] = {
      {kProduct, brand_}, {kProductEncoded, brand_}, {kTitle, title_}};
  std::string_view current = in;
  int next_buffer = 0;
  bool replaced = false;
  for (const auto& [pattern, replacement] : steps) {
    std::string& buffer = scratch_[next_buffer];
    if (!replace_all(current, pattern, replacement, buffer)) continue;
    current = buffer;
    next_buffer ^= 1;
    replaced = true;
  }
  if (!replaced || current == in) return false;
  out.assign(current);
  return true;
}

std::optional<utf8::Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_prefix(bytes.substr(pos));
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (utf8::is_valid(bytes.substr(pos, end - pos))) {
      pos = end;
      continue;
    }
    // Decoded again without the cut, which may have split a sequence.
    auto error = utf8::validate(bytes.substr(pos));
    if (error) error->valid_up_to += pos;
    return error;
  }
  return std::nullopt;
}

}  // namespace tvcr::rebrand
