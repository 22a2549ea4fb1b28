#pragma once
// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted once a second.
#include <ctime>
#include <string_view>

namespace tvcr::forward {

std::string_view format_http_date(std::time_t t, char (&out)[30]);

class HttpDateClock {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[30] = {};
  std::string_view view_;
};

}  // namespace tvcr::forward
