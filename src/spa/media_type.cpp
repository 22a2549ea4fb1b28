/*
 * Maps a file name to a media type, and a media type to how it is delivered. The lookup lowercases
 * the extension into a small stack buffer and searches a sorted table; the predicates then test
 * the type by its top level, its subtype or a fixed list. They compare case-sensitively and the
 * lists need the bare type, so call them before any charset parameter is added.
 */
#include "spa/media_type.hpp"

#include <algorithm>
#include <array>

#include "spa/media_type_table.hpp"

namespace tvcr::spa {
namespace {

char to_lower(char c) {
  // Changes ASCII letters only and ignores the locale, so bytes of a UTF-8 name pass through as
  // they are.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view top_level(std::string_view type) {
  // Without a slash, find gives npos and the whole string is returned.
  return type.substr(0, type.find('/'));
}

// The subtype without its structured-syntax suffix: "xhtml" for "application/xhtml+xml".
std::string_view bare_subtype(std::string_view type) {
  const auto slash = type.find('/');
  if (slash == std::string_view::npos) return {};
  const auto subtype = type.substr(slash + 1);
  return subtype.substr(0, subtype.find('+'));
}

}  // namespace

std::string_view media_type_of(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // A name whose only dot is the first character, such as ".profile", has no extension.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const auto ext = file_name.substr(dot + 1);
  // The length test also keeps the copy below inside its fixed buffer. A name ending in a dot has
  // an empty extension.
  if (ext.empty() || ext.size() > detail::kLongestExtension) return kOctetStream;

  std::array<char, detail::kLongestExtension> buffer;
  std::transform(ext.begin(), ext.end(), buffer.begin(), to_lower);
  const std::string_view key(buffer.data(), ext.size());

  const auto& table = detail::kMediaTypes;
  // The search relies on the table being sorted by extension in byte order, with lowercase keys.
  // It finds the first entry not less than the key, which may be a different extension, hence the
  // equality test after it.
  const auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [](const detail::MediaTypeEntry& entry, std::string_view k) { return entry.extension < k; });
  if (it == table.end() || it->extension != key) return kOctetStream;
  return it->type;
}

bool is_utf8_text(std::string_view media_type) {
  // text/javascript is what the table gives for .js; it is labelled like application/javascript.
  static constexpr std::string_view kTypes[] = {"application/javascript",
                                                "text/javascript",
                                                "text/html",
                                                "text/css",
                                                "text/plain",
                                                "text/csv",
                                                "text/tab-separated-values"};
  return std::find(std::begin(kTypes), std::end(kTypes), media_type) != std::end(kTypes);
}

bool is_inline(std::string_view media_type) {
  const auto top = top_level(media_type);
  if (top == "image" || top == "text" || top == "audio" || top == "video") return true;
  if (top != "application") return false;
  // With the suffix cut off, "application/xhtml+xml" is shown in place as "xhtml", but
  // "application/ld+json" becomes "ld" and is a download.
  const auto sub = bare_subtype(media_type);
  return sub == "javascript" || sub == "json" || sub == "wasm" || sub == "xhtml";
}

bool is_compressible(std::string_view media_type) {
  const auto top = top_level(media_type);
  if (top == "text") return true;
  // If there is no slash, npos + 1 wraps to 0 and the whole string is tested. The suffix tests let
  // "image/svg+xml" through although most image types are not listed.
  const auto sub = media_type.substr(media_type.find('/') + 1);  // "+json" kept
  if (sub.ends_with("+json") || sub.ends_with("+xml")) return true;
  static constexpr std::string_view kTypes[] = {"application/javascript",
                                                "application/json",
                                                "application/wasm",
                                                "application/xml",
                                                "application/vnd.ms-fontobject",
                                                "font/ttf",
                                                "font/otf",
                                                "image/vnd.microsoft.icon",
                                                "image/x-icon",
                                                "image/bmp"};
  return std::find(std::begin(kTypes), std::end(kTypes), media_type) != std::end(kTypes);
}

}  // namespace tvcr::spa
