/*
 * Walks bytes one UTF-8 sequence at a time. Both validate and to_lossy take their verdict from
 * step_at: the first stops at the first bad sequence, the second puts a replacement character
 * there and goes on.
 */
#include "core/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tvcr::utf8 {
namespace {

// Length of the valid sequence at bytes[i], or the error length (negative) / 0 when the input
// ends inside an otherwise valid prefix.
struct Step {
  std::size_t len;  // bytes consumed when valid
  bool valid;
  bool truncated;   // input ended inside a sequence
  std::size_t bad;  // invalid sequence length when !valid && !truncated
};

// Requires i < s.size(). The lead byte fixes the width and, for some leads, a narrower range for
// the second byte.
Step step_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return {1, true, false, 0};
  std::size_t width;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    // These bounds reject overlong forms (after E0 and F0), surrogates (after ED) and code points
    // above U+10FFFF (after F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, or a lead that no valid sequence uses (C0, C1, F5 to FF).
    return {0, false, false, 1};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= s.size()) return {0, false, true, 0};
    const std::uint8_t d = b(i + k);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted: in E2 82 41 the check fails at k = 2, so two bytes are
    // bad and 41 is read again as a letter.
    if (d < min || d > max) return {0, false, false, k};
  }
  return {width, true, false, 0};
}

}  // namespace

std::optional<Utf8Error> validate(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step_at(bytes, i);
    if (st.valid) {
      i += st.len;
    } else if (st.truncated) {
      return Utf8Error{i, std::nullopt};
    } else {
      return Utf8Error{i, st.bad};
    }
  }
  return std::nullopt;
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Step st = step_at(bytes, i);
    if (st.valid) {
      out.append(bytes.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A sequence cut off by the end of the input takes all the remaining bytes, so it yields one
      // replacement character and ends the loop.
      i += st.truncated ? bytes.size() - i : st.bad;
    }
  }
  return out;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                       error.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

}  // namespace tvcr::utf8
