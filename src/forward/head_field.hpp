#pragma once
// One header field as a pair of views: what the engine hands up from an answer's head and what
// it is given for a request, over HTTP/1.1 and HTTP/2 alike.
#include <string_view>

namespace tvcr::forward {

struct HeadField {
  std::string_view name;
  std::string_view value;
};

}  // namespace tvcr::forward
