#include "forward/failure.hpp"

#include <algorithm>
#include <cctype>

#include "core/sys_error.hpp"

namespace tvcr::forward {

namespace {

constexpr std::string_view kConnectPrefix = "Failed to connect to host: ";

bool mentions(std::string_view detail, std::string_view word) {
  const auto it =
      std::search(detail.begin(), detail.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      });
  return it != detail.end();
}

std::string io_text(const FailureFacts& f) {
  if (f.os_errno != 0) return SysError::os_text(static_cast<int>(f.os_errno));
  if (!f.detail.empty()) return std::string(f.detail);
  return curl_easy_strerror(f.code);
}

std::string detail_or_default(const FailureFacts& f) {
  return f.detail.empty() ? std::string(curl_easy_strerror(f.code)) : std::string(f.detail);
}

// libcurl reports every unreadable head as a "weird reply"; name what was wrong with it.
std::string bad_head_text(const FailureFacts& f) {
  if (mentions(f.detail, "version")) return "invalid HTTP version specified";
  if (mentions(f.detail, "header")) {
    if (mentions(f.detail, "large") || mentions(f.detail, "max")) {
      return "message head is too large";
    }
    return "invalid Header provided";
  }
  return "invalid status provided";
}

}  // namespace

std::string failure_text(const FailureFacts& f) {
  switch (f.code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (f.connected) return bad_head_text(f);
      return "Invalid URL: Unknown URL scheme";
    case CURLE_URL_MALFORMAT:
      return detail_or_default(f);
    case CURLE_COULDNT_RESOLVE_HOST:
      return std::string(kConnectPrefix) +
             "Failed resolving hostname: failed to lookup address information: " +
             detail_or_default(f);
    case CURLE_COULDNT_CONNECT:
      return std::string(kConnectPrefix) + io_text(f);
    case CURLE_OPERATION_TIMEDOUT:
      if (f.connected) return std::string(kHeadTimeout);
      return std::string(kConnectPrefix) + "Timeout while establishing connection";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return std::string(kConnectPrefix) + detail_or_default(f);
    case CURLE_HTTP2:
      if (!f.connected) return std::string(kConnectPrefix) + detail_or_default(f);
      return detail_or_default(f);
    case CURLE_HTTP2_STREAM:
      return detail_or_default(f);
    case CURLE_SEND_ERROR:
      return io_text(f);
    case CURLE_RECV_ERROR:
      if (mentions(f.detail, "too large") || mentions(f.detail, "max is")) {
        return "message head is too large";
      }
      return "I/O error: " + io_text(f);
    case CURLE_GOT_NOTHING:
      return "message is incomplete";
    case CURLE_WEIRD_SERVER_REPLY:
      return bad_head_text(f);
    case CURLE_PARTIAL_FILE:
      return "message is incomplete";
    case CURLE_OUT_OF_MEMORY:
      // libcurl's answer to a head beyond its 100 KiB limit.
      if (f.connected) return "message head is too large";
      return detail_or_default(f);
    default:
      return detail_or_default(f);
  }
}

}  // namespace tvcr::forward
