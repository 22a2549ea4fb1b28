#pragma once
// Where a forwarded request goes: the upstream URL with its path and query replaced by those of
// the browser's request target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "forward/failure.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

// Why the configured upstream URL cannot be requested at all, or nothing.
std::optional<FailureKind> unusable_upstream(const url::Url& upstream);

// The path of a raw request target with every "/api/" turned into "/", left to right.
std::string strip_api_segments(std::string_view target_path);

// Splits a raw request target into its path and its query (none without a "?").
struct TargetParts {
  std::string_view path;
  std::optional<std::string_view> query;
};
TargetParts split_target(std::string_view target);

// The upstream URL for a request target, or nothing when the resolved path leaves "/v1/" (dot
// segments are resolved by the pathname setter, so "/api/v1/../admin" would name "/admin").
std::optional<url::Url> upstream_url(const url::Url& upstream, std::string_view target);

// Where the engine connects for a URL: ws and wss are spoken as http and https, with their
// default ports.
struct UpstreamEndpoint {
  std::string_view host;  // a name, or an address literal without brackets
  std::uint16_t port = 80;
  bool tls = false;
};
UpstreamEndpoint endpoint_of(const url::Url& url);

// What goes on the request line: the path, and "?" with the query when there is one. Into a
// string kept from one request to the next, which then needs no new allocation.
void request_target(const url::Url& url, std::string& out);

}  // namespace tvcr::forward
