/*
 * Turns a file's metadata, name and entity tag into header text. A stat result becomes a
 * FileVersion, from which a tag can be written; append_file_fields then takes the tag and looks up
 * the media type once, and charset, disposition and cache policy all follow from that type. The
 * append functions add to the caller's string and never clear it, so the order of calls is the
 * order of the output.
 */
#include "spa/file_headers.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/http_date.hpp"
#include "spa/media_type.hpp"

namespace tvcr::spa {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes the digits ending just before `end`; returns where they start.
char* put_hex(char* end, std::uint64_t value) {
  // The body runs before the test so that zero still gives one digit. There are no leading zeros:
  // 0x1f writes "f", then "1" in front of it.
  do {
    *--end = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  return end;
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
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool control = (c < 0x20 && c != '\t') || c == 0x7f;
    // Plain bytes are not copied here; they wait as a run from `plain_from` until a special byte
    // or the end of the name flushes them. For a"b the run "a" goes out at i = 1, then the escaped
    // quote, and the last append adds "b".
    if (!control && c != '"' && c != '\\') continue;
    out.append(name.substr(plain_from, i - plain_from));
    if (control) {
      append_percent(out, c);
    } else {
      out.push_back('\\');
      out.push_back(name[i]);
    }
    plain_from = i + 1;
  }
  out.append(name.substr(plain_from));
  out.push_back('"');
}

// The characters that may stand bare in the extended file name parameter. The apostrophe and the
// percent sign are left out because they are delimiters there.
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

FileVersion FileVersion::of(const struct stat& meta) {
  return {static_cast<std::uint64_t>(meta.st_ino), static_cast<std::uint64_t>(meta.st_size),
          meta.st_mtim.tv_sec, static_cast<std::uint32_t>(meta.st_mtim.tv_nsec)};
}

void append_entity_tag(std::string& out, const FileVersion& version) {
  // A negative time cast to unsigned would become a huge number. The nanoseconds are zeroed with
  // it, so every time before 1970 ends the tag with "0:0".
  const auto seconds = version.mtime_seconds < 0 ? 0 : version.mtime_seconds;
  const auto nanos = version.mtime_seconds < 0 ? 0 : version.mtime_nanos;
  // Written backwards from the closing quote.
  char buffer[kMaxEntityTag];
  // The buffer fits the longest tag exactly and nothing below checks bounds, so a further field
  // needs a larger kMaxEntityTag. Inode 42, length 255, 16 seconds and 0 nanoseconds give
  // "2a:ff:10:0" between the quotes.
  char* const end = buffer + sizeof buffer;
  char* p = end;
  *--p = '"';
  p = put_hex(p, nanos);
  *--p = ':';
  p = put_hex(p, static_cast<std::uint64_t>(seconds));
  *--p = ':';
  p = put_hex(p, version.length);
  *--p = ':';
  p = put_hex(p, version.inode);
  *--p = '"';
  out.append(p, static_cast<std::size_t>(end - p));
}

void append_digest_tag(std::string& out, std::span<const std::uint8_t> digest) {
  out.push_back('"');
  // Two digits for each byte, leading zero included, so that different digests of one length
  // cannot give the same text: 5 becomes "05".
  for (const auto byte : digest) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xf]);
  }
  out.push_back('"');
}

std::string_view cache_control_of(std::string_view media_type, Freshness freshness) {
  if (media_type == "text/html") return "no-cache";
  // A year: the longest that caches are asked to honour.
  if (freshness == Freshness::Immutable) return "public, max-age=31536000, immutable";
  return {};
}

Freshness freshness_of(std::string_view relative, const std::vector<std::string>& immutable) {
  for (const std::string_view prefix : immutable) {
    // Without its leading slash the prefix ends with one, so a match ends at a segment's end.
    const auto inner = prefix.substr(std::min<std::size_t>(1, prefix.size()));
    // For the prefix "/assets/", `inner` is "assets/": "assets/app.js" starts with it, and the
    // directory "assets" itself matches through the length test (7 == 6 + 1), while "assets2/x"
    // does neither. The root, an empty path, matches only when `inner` is empty, as for the prefix
    // "/", which also covers every other path.
    const bool under =
        relative.empty() ? inner.empty()
                         : relative.starts_with(inner) ||
                               (inner.size() == relative.size() + 1 && inner.starts_with(relative));
    if (under) return Freshness::Immutable;
  }
  return Freshness::Revalidate;
}

void append_file_fields(std::string& fields, const FileVersion& version, std::string_view name,
                        std::string_view etag, Freshness freshness, bool varies) {
  const auto type = media_type_of(name);
  fields.append("Content-Type: ");
  fields.append(type);
  if (is_utf8_text(type)) fields.append("; charset=utf-8");
  fields.append("\r\nContent-Disposition: ");
  append_content_disposition(fields, type, name);
  fields.append("\r\nLast-Modified: ");
  append_http_date(fields, version.mtime_seconds);
  fields.append("\r\nETag: ");
  fields.append(etag);
  fields.append("\r\nAccept-Ranges: bytes\r\n");
  if (const auto cache_control = cache_control_of(type, freshness); !cache_control.empty()) {
    fields.append("Cache-Control: ");
    fields.append(cache_control);
    fields.append("\r\n");
  }
  // The constant brings its own line end. The blank line that closes a head is not written here.
  if (varies) fields.append(kVaryEncoding);
}

void append_content_disposition(std::string& out, std::string_view media_type,
                                std::string_view file_name) {
  out.append(is_inline(media_type) ? "inline" : "attachment");
  out.append("; filename=");
  append_quoted_name(out, file_name);
  // An ASCII name is complete in the first parameter. Any other is repeated byte by byte in an
  // encoded form, where a UTF-8 "é" becomes %C3%A9.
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
