#pragma once
// Header values that describe a served file: its entity tag, content disposition and cache policy.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace tvcr::spa {

// What identifies one version of a file.
struct FileVersion {
  std::uint64_t inode = 0;
  std::uint64_t length = 0;
  std::int64_t mtime_seconds = 0;
  std::uint32_t mtime_nanos = 0;

  // What fstat says of the file now.
  static FileVersion of(const struct stat& meta);
  bool operator==(const FileVersion&) const = default;
};

// The longest entity tag: two quotes, four 16-digit numbers, three colons.
inline constexpr std::size_t kMaxEntityTag = 2 + 4 * 16 + 3;

// Appends the strong entity tag, quoted: "\"inode:length:seconds:nanos\"" in lowercase hex.
// A modification time before 1970 counts as 0 seconds.
void append_entity_tag(std::string& out, const FileVersion& version);

// Appends the strong entity tag of a content digest, quoted: its bytes in lowercase hex.
void append_digest_tag(std::string& out, std::span<const std::uint8_t> digest);

enum class Freshness : std::uint8_t {
  Revalidate,  // as browsers choose (HTML: always asked again)
  Immutable,   // under a prefix whose files never change under their names
};

// The Cache-Control value for a file of the media type; empty when the header is left out.
// HTML is always revalidated, because it names the other assets and must not outlive them, even
// under an immutable prefix.
std::string_view cache_control_of(std::string_view media_type,
                                  Freshness freshness = Freshness::Revalidate);

// The freshness an answer with this status may claim for a file of that freshness. Only answers
// that carry the file or confirm a cached copy (200, 206, 304) may be kept for a year; a failed
// precondition or an unsatisfiable range kept that long would outlive the request that earned it.
constexpr Freshness answer_freshness(Freshness file, unsigned status) {
  const bool carries_file = status == 200 || status == 206 || status == 304;
  return carries_file ? file : Freshness::Revalidate;
}

// Whether the path below the root ("assets/app.js", "" for the root) lies under one of the
// immutable prefixes ("/assets/"), compared as "/" + path + "/".
Freshness freshness_of(std::string_view relative, const std::vector<std::string>& immutable);

// On every answer about a file that has variants, the identity's included, so that caches keep
// one answer per encoding.
inline constexpr std::string_view kVaryEncoding = "Vary: Accept-Encoding\r\n";

// The head fields that describe one form of a file: Content-Type, Content-Disposition,
// Last-Modified, ETag, Accept-Ranges, Cache-Control when it has one, and Vary when the file has
// variants.
void append_file_fields(std::string& fields, const FileVersion& version, std::string_view name,
                        std::string_view etag, Freshness freshness, bool varies);

// Appends "inline" or "attachment" by the media type, then the file name parameters.
void append_content_disposition(std::string& out, std::string_view media_type,
                                std::string_view file_name);

}  // namespace tvcr::spa
