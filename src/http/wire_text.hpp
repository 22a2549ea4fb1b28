#pragma once
// Short texts of the wire written by hand: they are written for every request or chunk, where a
// formatting library's run-time work showed in profiles.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvcr::http {

// Room for the longest chunk-size line: sixteen hex digits and CRLF.
inline constexpr std::size_t kChunkSizeLineMax = 18;

// The size line of one chunk of the chunked coding ("1a2b\r\n"), written at the start of `out`.
inline std::string_view chunk_size_line(char (&out)[kChunkSizeLineMax], std::uint64_t size) {
  char* end = std::to_chars(out, out + kChunkSizeLineMax - 2, size, 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  return {out, static_cast<std::size_t>(end - out)};
}

// Room for the longest dotted quad, "255.255.255.255".
inline constexpr std::size_t kIpv4TextMax = 15;

// An IPv4 address (host byte order) as a dotted quad, written at the start of `out`.
inline std::string_view ipv4_text(char (&out)[kIpv4TextMax], std::uint32_t address) {
  std::size_t len = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (address >> shift) & 0xff;
    if (len > 0) out[len++] = '.';
    if (octet >= 100) out[len++] = static_cast<char>('0' + octet / 100);
    if (octet >= 10) out[len++] = static_cast<char>('0' + octet / 10 % 10);
    out[len++] = static_cast<char>('0' + octet % 10);
  }
  return {out, len};
}

}  // namespace tvcr::http
