#pragma once
// Where a forwarded request goes: the upstream URL with its path and query replaced by those of
// the browser's request target.
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace tvcr::forward {

// Why the configured upstream URL cannot be requested at all ("Invalid URL: ..."), or nothing.
std::optional<std::string_view> unusable_upstream(const url::Url& upstream);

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

// The text handed to libcurl: the serialised URL, with ws and wss spoken as http and https.
void curl_url_text(const url::Url& url, std::string& out);

}  // namespace tvcr::forward
