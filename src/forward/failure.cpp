/*
 * Words a Failure by its kind: some kinds have a fixed sentence and ignore the detail, some put a
 * prefix before it, and the rest pass it through unchanged. No state is kept, so the same failure
 * gives the same text before and after the head went out.
 */
#include "forward/failure.hpp"

namespace tvcr::forward {

namespace {

// Shared by the kinds that end before a usable connection exists: Connect with detail "Connection
// refused" gives "Failed to connect to host: Connection refused".
constexpr std::string_view kConnectPrefix = "Failed to connect to host: ";

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  // The full size is reserved first, so the appends never reallocate.
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace

std::string failure_text(const Failure& f) {
  using K = FailureKind;
  switch (f.kind) {
    case K::UrlWithoutScheme:
      return "Invalid URL: Missing URL scheme";
    case K::UnknownScheme:
      return "Invalid URL: Unknown URL scheme";
    case K::UrlWithoutHost:
      return "Invalid URL: Missing host name";
    case K::Resolve:
      return joined(kConnectPrefix,
                    "Failed resolving hostname: failed to lookup address information: ", f.detail);
    case K::NoAddress:
      return joined(kConnectPrefix, "No DNS records found for the input");
    case K::Connect:
      return joined(kConnectPrefix, f.detail);
    case K::ConnectTimeout:
      return joined(kConnectPrefix, "Timeout while establishing connection");
    case K::Http2Connect:
      return joined(kConnectPrefix, f.detail);
    case K::HandshakeTimeout:
      return joined(kConnectPrefix, "TLS handshake timed out");
    case K::Receive:
      return joined("I/O error: ", f.detail);
    case K::Incomplete:
      return "message is incomplete";
    case K::BadVersion:
      return "invalid HTTP version specified";
    case K::BadStatus:
      return "invalid status provided";
    case K::BadHeader:
      return "invalid Header provided";
    case K::HeadTooLarge:
      return "message head is too large";
    case K::HeadTimeout:
      return "Timeout while waiting for response";
    case K::BodyTimeout:
      return "Response Payload IO timed out";
    case K::Refused:
      // Forward::give_up leaves the detail empty when what was thrown is not a std::exception.
      if (f.detail.empty()) return "unexpected failure in the upstream transfer";
      return f.detail;
    case K::Internal:
      return joined("internal error in the upstream transfer: ", f.detail);
    // Here the detail is the whole message, so whoever creates the failure must fill it in.
    case K::Send:
    case K::BadBody:
    case K::Http2:
    case K::BrowserBody:
    case K::BrowserWrite:
      return f.detail;
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return f.detail;
}

}  // namespace tvcr::forward
