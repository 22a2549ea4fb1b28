#pragma once
// The texts of a failed forward, from what libcurl reports about it.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace tvcr::forward {

inline constexpr std::string_view kHeadTimeout = "Timeout while waiting for response";
inline constexpr std::string_view kBodyTimeout = "Response Payload IO timed out";

struct FailureFacts {
  CURLcode code = CURLE_OK;
  long os_errno = 0;        // CURLINFO_OS_ERRNO
  std::string_view detail;  // libcurl's error buffer
  bool connected = false;   // a connection to the upstream was established
};

// The body of the 500 answer (before the head went out) or the stream error (after it).
std::string failure_text(const FailureFacts& facts);

}  // namespace tvcr::forward
