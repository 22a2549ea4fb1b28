#include "spa/file_headers.hpp"

#include <algorithm>

#include "spa/media_type.hpp"

namespace tvcr::spa {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

void append_hex(std::string& out, std::uint64_t value) {
  char digits[16];
  int n = 0;
  do {
    digits[15 - n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out.append(digits + 16 - n, static_cast<std::size_t>(n));
}

void append_percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4]);
  out.push_back(kUpperHex[c & 0xf]);
}

// Inside the quoted name, quote and backslash are escaped and control characters other than tab
// (which a quoted string cannot hold, and which could end the header line) are percent-encoded.
void append_quoted_name(std::string& out, std::string_view name) {
  out.push_back('"');
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      append_percent(out, c);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

bool is_attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kMarks = "!#$&+-.^_`|~";
  return kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void append_entity_tag(std::string& out, const FileVersion& version) {
  const auto seconds = version.mtime_seconds < 0 ? 0 : version.mtime_seconds;
  const auto nanos = version.mtime_seconds < 0 ? 0 : version.mtime_nanos;
  out.push_back('"');
  append_hex(out, version.inode);
  out.push_back(':');
  append_hex(out, version.length);
  out.push_back(':');
  append_hex(out, static_cast<std::uint64_t>(seconds));
  out.push_back(':');
  append_hex(out, nanos);
  out.push_back('"');
}

void append_content_disposition(std::string& out, std::string_view media_type,
                                std::string_view file_name) {
  out.append(is_inline(media_type) ? "inline" : "attachment");
  out.append("; filename=");
  append_quoted_name(out, file_name);
  if (is_ascii(file_name)) return;
  out.append("; filename*=UTF-8''");
  for (const char ch : file_name) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_attr_char(c)) {
      out.push_back(ch);
    } else {
      append_percent(out, c);
    }
  }
}

}  // namespace tvcr::spa
