#pragma once
// Which service answers a request target: the API forwarder or the static service.
#include <string_view>

namespace tvcr::http {

inline constexpr std::string_view kApiPrefix = "/api/v1/";

inline bool is_api_target(std::string_view target) {
  return target.starts_with(kApiPrefix);
}

}  // namespace tvcr::http
