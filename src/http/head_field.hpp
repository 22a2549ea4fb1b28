#pragma once
// One header field as a pair of views, the one shape a field has at every seam: an upstream
// answer's head as each protocol reads it, a request's fields as the engine sends them, and a
// relayed head as the browser's connection renders it.
#include <string_view>

namespace tvcr::http {

struct HeadField {
  std::string_view name;
  std::string_view value;
};

}  // namespace tvcr::http
