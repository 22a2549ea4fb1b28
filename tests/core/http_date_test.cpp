/*
 * Checks HTTP dates in both directions: seconds since 1970 are formatted and parsed back, then a
 * table of accepted and refused texts goes through the parser alone.
 */
#include "core/http_date.hpp"

#include <gtest/gtest.h>

namespace tvcr {
namespace {

// The rows cover the epoch, a leap day, a negative time and a value too large for a four-digit
// year.
TEST(HttpDate, Formats) {
  const struct {
    std::int64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {std::int64_t{1} << 60, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped to four digits
  };
  for (const auto& c : cases) {
    // The existing text shows that the date is appended; substr(6) then skips "Date: ".
    std::string out = "Date: ";
    append_http_date(out, c.seconds);
    EXPECT_EQ(std::string_view(out).substr(6), c.text);
    // The clamped row can't round-trip: its text parses to 253402300799, the last second of year
    // 9999.
    EXPECT_EQ(parse_http_date(c.text),
              c.seconds == std::int64_t{1} << 60 ? 253402300799 : c.seconds);
  }
}

// Two-digit years resolve to 1994, 1970 and 2000 here. Refusal is nullopt, which keeps it distinct
// from the valid result 0.
TEST(HttpDate, ParsesTheThreeFormsAndRefusesTheRest) {
  const struct {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 16 08:49:37 1994", 784111777 + 10 * 86400},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"Sun", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace tvcr
