/*
 * Sorts bytes into classes with lookup tables that are filled at compile time, so that the URL and
 * host parsers can test a character against a set with one lookup and one mask. make_tables()
 * fills kTables, and the predicates below index it with a char cast to unsigned. The
 * percent-encoding routines build on these tables and append to the caller's string, while
 * decoding returns a new one. No mutable state is kept, so calls may come in any order.
 */
#pragma once
// Byte classes of the URL grammar: percent-encode sets and forbidden host code points.
// Bytes of multi-byte UTF-8 sequences are all >= 0x80, so classifying bytes classifies code points.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvcr::url::detail {

// Each value is one bit, so a byte's table entry can record its membership in several sets and a
// test is a single AND.
enum EncodeSet : std::uint8_t {
  kC0ControlSet = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
};

// A forbidden host byte also carries the domain bit, but not the reverse: "%" is barred from
// domains and allowed in opaque hosts.
enum HostClass : std::uint8_t {
  kForbiddenHost = 1,
  kForbiddenDomain = 2,
  kNonAscii = 4,
};

// Where the parser's scanning loops stop.
enum StopClass : std::uint8_t {
  kStopSlash = 1,
  kStopBackslash = 2,
  kStopAt = 4,
  kStopColon = 8,
  kStopBracket = 16,
  kStopSchemeChar = 32,  // not a stop: alphanumeric, "+", "-", "."
  kStopQueryHash = 64,   // "?", "#"
};

enum InputClass : std::uint8_t {
  kTabOrNewline = 1,
  kNonAsciiByte = 2,
};

struct ByteTables {
  std::array<std::uint8_t, 256> encode{};
  std::array<std::uint8_t, 256> host{};
  std::array<std::uint8_t, 256> stop{};
  std::array<char, 256> lower{};
  std::array<std::uint8_t, 256> input{};
};

constexpr ByteTables make_tables() {
  ByteTables t;
  const auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t.encode[static_cast<unsigned char>(c)] |= sets;
  };
  for (int b = 0; b < 256; ++b) {
    // 0x3F is the six EncodeSet bits together, so adding a set means widening this mask.
    if (b < 0x20 || b > 0x7E) t.encode[b] = 0x3F;  // in every set
  }
  add(" \"<>", kFragmentSet | kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("`", kFragmentSet | kPathSet | kUserinfoSet);
  add("#", kQuerySet | kSpecialQuerySet | kPathSet | kUserinfoSet);
  add("'", kSpecialQuerySet);
  add("?^{}", kPathSet | kUserinfoSet);
  add("/:;=@[\\]|", kUserinfoSet);

  constexpr char kForbiddenHostChars[] = "\0\t\n\r #/:<>?@[\\]^|";
  // The array starts with a NUL character, so the view needs an explicit length; subtracting one
  // leaves out the literal's own terminator.
  for (char c : std::string_view(kForbiddenHostChars, sizeof kForbiddenHostChars - 1)) {
    t.host[static_cast<unsigned char>(c)] = kForbiddenHost | kForbiddenDomain;
  }
  for (int b = 0; b < 0x20; ++b) t.host[b] |= kForbiddenDomain;
  t.host['%'] |= kForbiddenDomain;
  t.host[0x7F] |= kForbiddenDomain;
  for (int b = 0x80; b < 256; ++b) t.host[b] = kNonAscii;

  t.stop['/'] = kStopSlash;
  t.stop['?'] = t.stop['#'] = kStopQueryHash;
  t.input['\t'] = t.input['\n'] = t.input['\r'] = kTabOrNewline;
  for (int b = 0x80; b < 256; ++b) t.input[b] = kNonAsciiByte;
  t.stop['\\'] = kStopBackslash;
  t.stop['@'] = kStopAt;
  t.stop[':'] = kStopColon;
  t.stop['['] = t.stop[']'] = kStopBracket;
  for (int b = 0; b < 256; ++b) {
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    if (alnum || b == '+' || b == '-' || b == '.') t.stop[b] |= kStopSchemeChar;
    t.lower[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b);
  }
  return t;
}

inline constexpr ByteTables kTables = make_tables();

inline bool in_set(char c, EncodeSet set) {
  return (kTables.encode[static_cast<unsigned char>(c)] & set) != 0;
}
inline bool is_forbidden_host(char c) {
  return (kTables.host[static_cast<unsigned char>(c)] & kForbiddenHost) != 0;
}
inline bool is_forbidden_domain(char c) {
  return (kTables.host[static_cast<unsigned char>(c)] & kForbiddenDomain) != 0;
}

// Plain hosts need neither percent-decoding nor IDNA: only ASCII that a domain may hold.
inline bool is_plain_domain(std::string_view text) {
  // Gathers the flags of the whole text and tests them once at the end. Empty text counts as
  // plain.
  std::uint8_t flags = 0;
  for (char c : text) flags |= kTables.host[static_cast<unsigned char>(c)];
  return (flags & (kForbiddenDomain | kNonAscii)) == 0;
}

inline bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c) {
  // The caller must have checked is_hex() first. Setting bit 0x20 folds upper case to lower: "F"
  // becomes "f", and 'f' - 'a' + 10 is 15.
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}
inline char to_lower(char c) {
  return kTables.lower[static_cast<unsigned char>(c)];
}
inline std::uint8_t stop_class(char c) {
  return kTables.stop[static_cast<unsigned char>(c)];
}

inline void percent_encode_byte(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto b = static_cast<unsigned char>(c);
  const char triplet[3] = {'%', kHex[b >> 4], kHex[b & 15]};
  out.append(triplet, 3);
}

inline void append_encoded(std::string& out, char c, EncodeSet set) {
  if (in_set(c, set)) {
    percent_encode_byte(out, c);
  } else {
    out.push_back(c);
  }
}

inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  // run marks the first byte not yet copied, so stretches that need no encoding go out in one
  // append. With kPathSet, "a b" is written as "a", "%20", "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_set(text[i], set)) {
      out.append(text.data() + run, i - run);
      percent_encode_byte(out, text[i]);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

// Percent-decoding of bytes: "%XX" with two hex digits becomes one byte, anything else stays.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two characters must follow the "%", so a trailing "%4" is copied as it is. "%41" gives 4 *
    // 16 + 1 = 65, the byte "A". Decoded output is not scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace tvcr::url::detail
