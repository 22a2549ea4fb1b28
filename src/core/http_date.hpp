#pragma once
// HTTP dates: IMF-fixdate out ("Sun, 06 Nov 1994 08:49:37 GMT"); IMF-fixdate, RFC 850 and
// asctime forms in. The cache renders the current one at most once a second for its owner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvcr {

// The date of `unix_seconds` in `out` (29 characters and a NUL); years outside 1 to 9999 are
// taken as the nearest of them.
std::string_view format_http_date(std::int64_t unix_seconds, char (&out)[30]);
void append_http_date(std::string& out, std::int64_t unix_seconds);

// Seconds since 1970-01-01 UTC, or nothing when the text is not an HTTP date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

class HttpDateCache {
 public:
  std::string_view now();

 private:
  std::int64_t second_ = -1;
  char text_[30] = {};
};

}  // namespace tvcr
