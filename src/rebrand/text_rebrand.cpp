/*
 * Replaces three fixed patterns in a text and checks UTF-8 quickly when most bytes are ASCII.
 * Rebrander::apply() first scans once with contains_any_pattern() and, only on a hit, runs
 * replace_all() for each pattern in turn, feeding each result to the next step. The buffers are
 * kept in the object, so one Rebrander must not be used by two threads at once.
 */
#include "rebrand/text_rebrand.hpp"

#include <string.h>

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tvcr::rebrand {
namespace {

constexpr std::string_view kProduct = "Tal Vessa";
constexpr std::string_view kProductEncoded = "Tal%20Vessa";
constexpr std::string_view kTitle = "<title>Console</title>";

// Works on lengths, so NUL bytes in the text do not end the search.
const char* find(std::string_view haystack, std::string_view needle) {
  return static_cast<const char*>(
      ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()));
}

// Length of the leading run of ASCII bytes.
std::size_t ascii_prefix(std::string_view bytes) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const auto high = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
    // Bit k of the mask is the top bit of byte k, so the lowest set bit is the first non-ASCII
    // byte: mask 0x0008 at i = 32 gives 35.
    if (high != 0) return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#else
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (const std::uint64_t high = word & 0x8080808080808080ULL; high != 0) {
      return i + static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
    }
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

bool pattern_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  return rest.starts_with(kProduct) || rest.starts_with(kProductEncoded) ||
         rest.starts_with(kTitle);
}

}  // namespace

// Candidates are positions holding the first byte of a pattern with another of its bytes at the
// right distance ('T' and 'V' 4 or 6 later, '<' and 'C' 7 later), which plain text and markup
// rarely have; each candidate is then compared in full.
bool contains_any_pattern(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Ties the load distances below to the patterns; a changed pattern needs new distances.
  static_assert(kProduct.substr(4, 1) == "V" && kProductEncoded.substr(6, 1) == "V" &&
                kTitle.substr(7, 1) == "C");
  const __m128i t = _mm_set1_epi8('T'), v = _mm_set1_epi8('V');
  const __m128i lt = _mm_set1_epi8('<'), c = _mm_set1_epi8('C');
  const auto load = [&](std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
  };
  // The load at i + 7 reaches byte i + 22, so 23 bytes must remain. With n = 40, blocks start at 0
  // and 16, and the loop below checks 32 to 39.
  for (; i + 16 + 7 <= n; i += 16) {
    const __m128i here = load(i);
    const __m128i product =
        _mm_and_si128(_mm_cmpeq_epi8(here, t),
                      _mm_or_si128(_mm_cmpeq_epi8(load(i + 4), v), _mm_cmpeq_epi8(load(i + 6), v)));
    const __m128i title = _mm_and_si128(_mm_cmpeq_epi8(here, lt), _mm_cmpeq_epi8(load(i + 7), c));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(product, title)));
    while (mask != 0) {
      if (pattern_at(text, i + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
      // Clears the lowest set bit, moving on to the next candidate.
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if ((p[i] == 'T' || p[i] == '<') && pattern_at(text, i)) return true;
  }
  return false;
}

// `pattern` must not be empty, or the loop would never advance, and `in` must not view `out`,
// which is cleared before `in` is copied.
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
    // Resumes after the match in the input, so inserted text is not searched: "aa" in "aaa" is
    // replaced once and the last "a" is kept.
    rest.remove_prefix(before + pattern.size());
    hit = find(rest, pattern);
  }
  out.append(rest);
  return true;
}

// title_ is built from brand_, which relies on brand_ being declared first.
Rebrander::Rebrander(std::string_view brand)
    : brand_(brand), title_("<title>" + brand_ + " Console</title>") {}

bool Rebrander::apply(std::string_view in, std::string& out) {
  if (!contains_any_pattern(in)) return false;
  // Each step sees the previous result, so a brand containing a later pattern is itself replaced
  // there.
  const std::pair<std::string_view, std::string_view> steps[] = {
      {kProduct, brand_}, {kProductEncoded, brand_}, {kTitle, title_}};
  std::string_view current = in;
  int next_buffer = 0;
  bool replaced = false;
  for (const auto& [pattern, replacement] : steps) {
    std::string& buffer = scratch_[next_buffer];
    if (!replace_all(current, pattern, replacement, buffer)) continue;
    current = buffer;
    // `current` now views the buffer just filled, so the next replacement must go to the other
    // one. If only the first and third patterns occur, the first writes scratch_[0] and the third
    // reads it and writes scratch_[1].
    next_buffer ^= 1;
    replaced = true;
  }
  // A brand equal to the replaced text changes nothing, and false then spares the caller a write.
  if (!replaced || current == in) return false;
  out.assign(current);
  return true;
}

std::optional<utf8::Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_prefix(bytes.substr(pos));
    // Every byte of a multi-byte UTF-8 sequence is 0x80 or above, so ending the run at an ASCII
    // byte cannot split a valid one.
    std::size_t end = pos;
    while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) >= 0x80) ++end;
    if (utf8::is_valid(bytes.substr(pos, end - pos))) {
      pos = end;
      continue;
    }
    // Decoded again without the cut, which may have split a sequence.
    auto error = utf8::validate(bytes.substr(pos));
    // Made relative to the whole text: offset 2 in a tail starting at 100 becomes 102.
    if (error) error->valid_up_to += pos;
    return error;
  }
  return std::nullopt;
}

}  // namespace tvcr::rebrand
