// The quoted debug form of a path: one line of valid UTF-8 between double quotes, from which the
// original bytes can be read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "rebrand/debug_text.hpp"

namespace {

// Arbitrary bytes go through debug_quote, and unquote must turn the result back into exactly those
// bytes. Before that, the quoted text is checked for UTF-8 and for control bytes. unquote strips
// the outer quotes and resolves the backslash escapes, with hex giving -1 for a character that is
// no hex digit; any form it does not know yields nullopt, which counts as a failure.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unquote(std::string_view q) {
  // The size test stops a lone quote from serving as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    switch (q[i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        // Both digits must lie inside the body: for \x4 at its end, i is 1 and the size 3, so i +
        // 2 reaches the size and the text is refused.
        if (i + 2 >= q.size()) return std::nullopt;
        const int hi = hex(q[i + 1]), lo = hex(q[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        const auto end = q.find('}', i);
        if (q.substr(i, 2) != "u{" || end == std::string_view::npos) return std::nullopt;
        int value = 0;
        for (std::size_t k = i + 2; k < end; ++k) {
          if (hex(q[k]) < 0) return std::nullopt;
          value = value * 16 + hex(q[k]);
        }
        out += static_cast<char>(value);
        i = end;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string quoted = tvcr::rebrand::debug_quote(bytes);
  if (!tvcr::utf8::is_valid(quoted)) __builtin_trap();
  for (const char c : quoted) {
    // Where char is signed, a byte such as 0xc3 is negative and would count as below 0x20 without
    // the cast.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  }
  const auto back = unquote(quoted);
  if (!back || *back != bytes) __builtin_trap();
  return 0;
}
