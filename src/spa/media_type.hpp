#pragma once
// What a file's name says about its content: the media type and how browsers should show it.
#include <string_view>

namespace tvcr::spa {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// By the extension after the last dot, in any letter case; kOctetStream when there is none or
// it is not in the table.
std::string_view media_type_of(std::string_view file_name);

// Types whose "Content-Type" carries "; charset=utf-8".
bool is_utf8_text(std::string_view media_type);

// Types a browser shows in place ("inline"); all others are downloads ("attachment").
bool is_inline(std::string_view media_type);

// Types whose bytes shrink under a general-purpose compressor: text, scripts, JSON, XML, SVG,
// wasm and uncompressed font and icon formats. Images, media, archives and WOFF fonts are
// compressed already.
bool is_compressible(std::string_view media_type);

}  // namespace tvcr::spa
