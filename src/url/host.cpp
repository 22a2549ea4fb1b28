/*
 * Turns the host text of a URL into its serialised form, appended to the caller's string.
 * parse_host() picks the route: bracketed text is read as IPv6, hosts of non-special schemes are
 * checked and encoded as opaque text, and the rest goes to parse_domain(). There the name is
 * percent-decoded, then lower-cased or converted by IDNA, and finish_domain() replaces it by a
 * dotted IPv4 address when its last label is a number. The address parsers return an empty
 * optional on bad input, which their callers turn into a ParseError. Domain errors cut the output
 * back to its length on entry.
 */
#include "url/host.hpp"

#include <array>
#include <cstdint>

#include "url/chars.hpp"
#include "url/idna.hpp"

namespace tvcr::url::detail {
namespace {

// Far above the largest IPv4 value, 2^32 - 1, yet low enough that one more step of value * 16 + 15
// still fits in 64 bits.
constexpr std::uint64_t kTooBig = std::uint64_t{1} << 40;

// One dot-separated part of an IPv4 address: decimal, "0x" hex or "0" octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // A bare "0x" passes and leaves no digits, which gives the value 0. "010" is octal 8, and "08"
  // fails because 8 is not an octal digit.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Stops growing past the limit instead of overflowing. The digits that follow are still
    // checked, and parse_ipv4() rejects the value by its range.
    if (value < kTooBig) value = value * radix + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  // One trailing dot is allowed, as in "1.2.3.4.".
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = input.find('.', start);
    const std::string_view part =
        input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == numbers.size()) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part fills all the bytes that the parts before it leave: with 4 parts it must be
  // below 256, with 1 part below 2^32. "1.2.3" has count 3, so the limit is 2^16 and the address
  // is 1.2.0.3.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) out.push_back(static_cast<char>('0' + byte / 100));
    if (byte >= 10) out.push_back(static_cast<char>('0' + byte / 10 % 10));
    out.push_back(static_cast<char>('0' + byte % 10));
    if (shift != 0) out.push_back('.');
  }
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Reads the dotted IPv4 tail of an IPv6 address into two pieces.
bool parse_embedded_ipv4(std::string_view input, std::size_t& p, Ipv6& address,
                         std::size_t& piece) {
  // The four numbers fill two pieces, so at least two must be left.
  if (piece > 6) return false;
  int numbers_seen = 0;
  while (p < input.size()) {
    if (numbers_seen > 0) {
      if (input[p] != '.' || numbers_seen >= 4) return false;
      ++p;
    }
    if (p >= input.size() || !is_digit(input[p])) return false;
    int value = -1;
    while (p < input.size() && is_digit(input[p])) {
      const int digit = input[p] - '0';
      // value is -1 before the first digit. A 0 here means that the number began with "0", so
      // leading zeros as in "01" are rejected.
      if (value == 0) return false;
      value = value < 0 ? digit : value * 10 + digit;
      if (value > 255) return false;
      ++p;
    }
    // Two numbers share a piece, high byte first: "192.168" gives 192 * 256 + 168 = 0xC0A8.
    address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + value);
    ++numbers_seen;
    if (numbers_seen == 2 || numbers_seen == 4) ++piece;
  }
  return numbers_seen == 4;
}

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return p >= input.size(); };

  if (at(p) == ':' && !eof()) {
    if (at(p + 1) != ':' || p + 1 >= input.size()) return std::nullopt;
    p += 2;
    // compress holds the index of the piece after "::". Moving piece on as well makes "::" stand
    // for at least one zero piece.
    compress = ++piece;
  }
  while (!eof()) {
    if (piece == 8) return std::nullopt;
    if (input[p] == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_hex(input[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[p]));
      ++p;
      ++length;
    }
    if (!eof() && input[p] == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an IPv4 tail, so go back and
      // read them again in base 10.
      p -= length;
      if (!parse_embedded_ipv4(input, p, address, piece)) return std::nullopt;
      break;
    }
    if (!eof() && input[p] == ':') {
      ++p;
      // A single colon must be followed by another piece, so "1:" fails. In "1::" the second colon
      // is still there and is handled at the top of the loop.
      if (eof()) return std::nullopt;
    } else if (!eof()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the end and leaves zeros in their place. For "::1",
    // piece is 2 and compress is 1, so one swap exchanges address[1] and address[7]. Going from
    // the last piece backwards matters where the old and new ranges overlap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv6(const Ipv6& address, std::string& out) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    // The strict comparison keeps the first of two equal runs, and the initial length of 1 leaves
    // a single zero piece to be written as "0".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before the run has already written its own colon, so one more completes "::". At
      // index 0 there is no such piece.
      out.append(i == 0 ? "::" : ":");
      i += best_len - 1;
      continue;
    }
    const unsigned piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (piece >> shift) & 15;
      // Drops leading zeros but writes the last nibble even when the piece is 0.
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

std::optional<ParseError> parse_opaque_host(std::string_view input, std::string& out) {
  // Checks the whole input before anything is written. "%" is not a forbidden host character and
  // is not in the C0 set, so existing escapes pass unchanged.
  for (char c : input) {
    if (is_forbidden_host(c)) return ParseError::InvalidDomainCharacter;
  }
  append_encoded(out, input, kC0ControlSet);
  return std::nullopt;
}

std::optional<ParseError> finish_domain(std::string& out, std::size_t start);

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<ParseError> parse_domain(std::string_view input, std::string& out) {
  const std::size_t start = out.size();
  if (is_plain_domain(input)) {
    out.append(input);
    for (std::size_t i = start; i < out.size(); ++i) out[i] = to_lower(out[i]);
    return finish_domain(out, start);
  }
  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    // decoded owns the bytes that domain now views, so it must live as long as domain is used.
    decoded = percent_decode(input);
    domain = decoded;
  }
  if (is_ascii(domain)) {
    for (char c : domain) {
      if (is_forbidden_domain(c)) {
        out.resize(start);
        return ParseError::InvalidDomainCharacter;
      }
      out.push_back(to_lower(c));
    }
  } else {
    if (!domain_to_ascii(domain, out)) {
      out.resize(start);
      return ParseError::IdnaError;
    }
    // The check has to run on the converted text, because the mapping can produce ASCII characters
    // that the input did not contain, such as "/" from a fullwidth solidus.
    for (std::size_t i = start; i < out.size(); ++i) {
      if (is_forbidden_domain(out[i])) {
        out.resize(start);
        return ParseError::InvalidDomainCharacter;
      }
    }
  }
  return finish_domain(out, start);
}

// A domain that ends in a number must be an IPv4 address.
std::optional<ParseError> finish_domain(std::string& out, std::size_t start) {
  const std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_a_number(ascii)) {
    // ascii is a view into out, so it must be parsed before out is cut back.
    const auto address = parse_ipv4(ascii);
    out.resize(start);
    if (!address) return ParseError::InvalidIpv4Address;
    serialize_ipv4(*address, out);
  }
  return std::nullopt;
}

}  // namespace

bool ends_in_a_number(std::string_view domain) {
  if (!domain.empty() && domain.back() == '.') {
    if (domain.size() == 1) return false;
    domain.remove_suffix(1);
  }
  const char final = domain.empty() ? '\0' : domain.back();
  // Decides most names by the last character alone: a number ends in a decimal or hex digit, or in
  // the "x" of a bare "0x".
  if (!is_hex(final) && final != 'x' && final != 'X') return false;
  const std::size_t dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (last.empty()) return false;
  bool all_digits = true;
  for (char c : last) all_digits = all_digits && is_digit(c);
  // Digits count as a number even where parse_ipv4_number() would fail, so "a.09" is reported as a
  // bad IPv4 address and not accepted as a domain.
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return ParseError::InvalidIpv6Address;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return ParseError::InvalidIpv6Address;
    serialize_ipv6(*address, out);
    return std::nullopt;
  }
  if (!special) return parse_opaque_host(input, out);
  return parse_domain(input, out);
}

}  // namespace tvcr::url::detail
