#pragma once
// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime forms in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvcr::spa {

// Appends e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
void append_http_date(std::string& out, std::int64_t unix_seconds);

// Seconds since 1970-01-01 UTC, or nothing when the text is not an HTTP date.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace tvcr::spa
