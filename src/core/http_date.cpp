#include "core/http_date.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

namespace tvcr {

std::string_view format_http_date(std::time_t when, char (&out)[30]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&when, &tm);
  const auto r = fmt::format_to_n(out, sizeof out - 1, "{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                                  kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  *r.out = '\0';
  return {out, std::min<std::size_t>(r.size, sizeof out - 1)};
}

std::string_view HttpDateCache::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  if (ts.tv_sec != second_) {
    second_ = ts.tv_sec;
    format_http_date(second_, text_);
  }
  return {text_, 29};
}

}  // namespace tvcr
