/*
 * Checks the functions that derive header values from what is known of a file: an entity tag from
 * its version, a disposition from its type and name, a caching rule from its type, a freshness
 * from its path and a media type from its name. The two append functions write into a string that
 * the caller supplies, while the others return their result. The tests are tables of inputs and
 * exact results, without shared state.
 */
#include "spa/file_headers.hpp"

#include <gtest/gtest.h>

#include "spa/media_type.hpp"

namespace tvcr::spa {
namespace {

// The numbers are written without leading zeros, so 100 becomes 64 and zero a single 0. When the
// third number is negative, both it and the fourth are written as 0: the row with -5 and 7 ends in
// 0:0.
TEST(EntityTag, FourLowercaseHexNumbers) {
  const struct {
    FileVersion version;
    std::string_view tag;
  } cases[] = {
      {{0x1a2b, 100, 1700000000, 123456789}, "\"1a2b:64:6553f100:75bcd15\""},
      {{0, 0, 0, 0}, "\"0:0:0:0\""},
      {{~0ull, ~0ull, 0x7fffffffffffffff, 999999999},
       "\"ffffffffffffffff:ffffffffffffffff:7fffffffffffffff:3b9ac9ff\""},
      {{1, 2, -5, 7}, "\"1:2:0:0\""},
  };
  for (const auto& c : cases) {
    // A new string for each row, since the function appends and would otherwise carry the previous
    // tag along.
    std::string out;
    append_entity_tag(out, c.version);
    EXPECT_EQ(out, c.tag);
    // The longest row has 16 + 16 + 16 + 8 digits, three colons and two quotes, 61 characters in
    // all, and the bound must cover it.
    EXPECT_LE(out.size(), kMaxEntityTag);
  }
}

// A quote or backslash in a name gets a backslash, and control characters become percent codes, so
// a line break cannot end the header early; a tab stays as it is. A name with bytes beyond ASCII
// is given twice, the second time as filename* with percent codes, where the space and the
// parentheses are encoded too.
TEST(ContentDisposition, InlineOrAttachmentWithEscapedName) {
  const struct {
    std::string_view type, name, header;
  } cases[] = {
      {"text/html", "index.html", "inline; filename=\"index.html\""},
      {"image/png", "a.png", "inline; filename=\"a.png\""},
      {"audio/ogg", "a.ogg", "inline; filename=\"a.ogg\""},
      {"video/mp4", "a.mp4", "inline; filename=\"a.mp4\""},
      {"application/javascript", "a.js", "inline; filename=\"a.js\""},
      {"application/json", "a.json", "inline; filename=\"a.json\""},
      {"application/wasm", "a.wasm", "inline; filename=\"a.wasm\""},
      {"application/xhtml+xml", "a.xhtml", "inline; filename=\"a.xhtml\""},
      {"application/manifest+json", "a.webmanifest", "attachment; filename=\"a.webmanifest\""},
      {"application/pdf", "a.pdf", "attachment; filename=\"a.pdf\""},
      {"font/woff2", "a.woff2", "attachment; filename=\"a.woff2\""},
      {"application/octet-stream", "blob", "attachment; filename=\"blob\""},
      {"text/plain", "a\nb\vc\fd\re.txt", "inline; filename=\"a%0Ab%0Bc%0Cd%0De.txt\""},
      {"text/plain", "say \"hi\"\\.txt", "inline; filename=\"say \\\"hi\\\"\\\\.txt\""},
      {"text/plain", "a\x01\tb.txt", "inline; filename=\"a%01\tb.txt\""},
      {"text/plain", "caf\xc3\xa9 menu.txt",
       "inline; filename=\"caf\xc3\xa9 menu.txt\"; filename*=UTF-8''caf%C3%A9%20menu.txt"},
      {"image/png", "\xe2\x82\xac(1).png",
       "inline; filename=\"\xe2\x82\xac(1).png\"; filename*=UTF-8''%E2%82%AC%281%29.png"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_content_disposition(out, c.type, c.name);
    EXPECT_EQ(out, c.header) << c.name;
  }
}

// The type must match exactly: neither application/xhtml+xml nor text/htmlx counts as HTML here,
// and both yield an empty value.
TEST(CacheControl, OnlyHtmlIsRevalidatedEveryTime) {
  const struct {
    std::string_view type, value;
  } cases[] = {
      {"text/html", "no-cache"}, {"application/xhtml+xml", ""}, {"text/css", ""},
      {"text/javascript", ""},   {"image/svg+xml", ""},         {"application/octet-stream", ""},
      {"text/htmlx", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_control_of(c.type), c.value) << c.type;
}

// A prefix names whole segments: "/assets/" covers the folder itself and what lies below it,
// never a sibling whose name merely starts the same.
TEST(Freshness, PrefixesCoverWholeSegments) {
  // The prefixes have a slash at both ends, while the relative paths have none. The path assets
  // must still match /assets/, and assetsx/app.js must not.
  const std::vector<std::string> prefixes = {"/assets/", "/static/js/"};
  const struct {
    std::string_view relative;
    bool immutable;
  } cases[] = {
      {"assets", true},          {"assets/app.js", true},  {"assets/deep/x.css", true},
      {"assetsx/app.js", false}, {"asset", false},         {"", false},
      {"static/js", true},       {"static/js/a.js", true}, {"static/jsx", false},
      {"static", false},         {"static/app.js", false}, {"index.html", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(freshness_of(c.relative, prefixes) == Freshness::Immutable, c.immutable)
        << c.relative;
  }
  // With no prefixes configured nothing is immutable, not even a path that matched above.
  EXPECT_EQ(freshness_of("assets/app.js", {}), Freshness::Revalidate);
}

// Only the part after the last dot counts, so archive.tar.gz is gzip. A name with no dot, with
// nothing after it, or with only a leading dot falls back to kOctetStream, as does an unknown or
// very long extension.
TEST(MediaType, FromTheExtensionInAnyCase) {
  const struct {
    std::string_view name, type;
  } cases[] = {
      {"index.html", "text/html"},
      {"INDEX.HTM", "text/html"},
      {"app.js", "text/javascript"},
      {"app.mjs", "text/javascript"},
      {"style.css", "text/css"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"module.wasm", "application/wasm"},
      {"notes.txt", "text/plain"},
      {"table.csv", "text/csv"},
      {"archive.tar.gz", "application/gzip"},
      {"Makefile", kOctetStream},
      {"trailing.", kOctetStream},
      {".hidden", kOctetStream},
      {"a.unknownext", kOctetStream},
      {"a.averyveryveryverylongextension", kOctetStream},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_of(c.name), c.type) << c.name;
}

// Starting with text/ is not enough: text/markdown and text/xml are refused, and text/html2 shows
// that a longer name does not match a listed one.
TEST(MediaType, Utf8TextTypes) {
  for (const auto type : {"application/javascript", "text/javascript", "text/html", "text/css",
                          "text/plain", "text/csv", "text/tab-separated-values"})
    EXPECT_TRUE(is_utf8_text(type)) << type;
  for (const auto type : {"text/markdown", "application/json", "image/svg+xml", "text/xml",
                          "application/octet-stream", "text/html2"})
    EXPECT_FALSE(is_utf8_text(type)) << type;
}

}  // namespace
}  // namespace tvcr::spa
