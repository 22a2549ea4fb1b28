/*
 * Formats times as GMT dates; the clock reformats only when the second changes, and its view
 * points into a buffer that is then overwritten.
 */
#include "forward/http_date.hpp"

namespace tvcr::forward {

std::string_view format_http_date(std::time_t t, char (&out)[30]) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::size_t n = std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return {out, n};
}

std::string_view HttpDateClock::now() {
  const std::time_t t = std::time(nullptr);
  if (t != second_) {
    second_ = t;
    view_ = format_http_date(t, text_);
  }
  return view_;
}

}  // namespace tvcr::forward
