#pragma once
// HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT"); the cache renders the current one at most once
// a second for its owner.
#include <ctime>
#include <string_view>

namespace tvcr {

// "Sun, 06 Nov 1994 08:49:37 GMT" for the given time.
std::string_view format_http_date(std::time_t when, char (&out)[30]);

class HttpDateCache {
 public:
  std::string_view now();

 private:
  std::time_t second_ = -1;
  char text_[30] = {};
};

}  // namespace tvcr
