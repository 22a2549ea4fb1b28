#pragma once
// The Date header value, rendered at most once per second per worker.
#include <ctime>
#include <string_view>

namespace tvcr::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given time.
void format_http_date(std::time_t when, char (&out)[30]);

class HttpDateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[30] = {};
};

}  // namespace tvcr::http
