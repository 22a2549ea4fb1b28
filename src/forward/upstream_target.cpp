/*
 * Turns a browser's request target into the URL, endpoint and request line used upstream.
 * upstream_url splits the target, strips its "/api/" segments and puts path and query onto a copy
 * of the configured URL; endpoint_of and request_target then read a URL for connecting and
 * sending.
 */
#include "forward/upstream_target.hpp"

namespace tvcr::forward {

namespace {

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<FailureKind> unusable_upstream(const url::Url& upstream) {
  const std::string_view scheme = upstream.scheme();
  if (scheme.empty()) return FailureKind::UrlWithoutScheme;
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    return FailureKind::UnknownScheme;
  }
  if (upstream.host().empty()) return FailureKind::UrlWithoutHost;
  return std::nullopt;
}

// The search resumes after each match and never rereads the slash it wrote: "/api/api/v1/x"
// becomes "/api/v1/x", not "/v1/x".
std::string strip_api_segments(std::string_view path) {
  static constexpr std::string_view kApi = "/api/";
  std::string out;
  out.reserve(path.size());
  std::size_t from = 0;
  for (std::size_t at = path.find(kApi); at != std::string_view::npos; at = path.find(kApi, from)) {
    out.append(path.substr(from, at - from));
    out.push_back('/');
    from = at + kApi.size();
  }
  out.append(path.substr(from));
  return out;
}

// Both parts are views into `target`, whose text must outlive them. "/x?" yields an empty query,
// "/x" none.
TargetParts split_target(std::string_view target) {
  // An absolute-form target ("http://host/path") carries its path after the authority.
  if (starts_with_nocase(target, "http://") || starts_with_nocase(target, "https://")) {
    const std::size_t authority = target.find("//") + 2;
    const std::size_t path = target.find_first_of("/?", authority);
    target = path == std::string_view::npos ? std::string_view{} : target.substr(path);
  }
  TargetParts parts;
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) {
    parts.path = target;
  } else {
    parts.path = target.substr(0, q);
    parts.query = target.substr(q + 1);
  }
  return parts;
}

std::optional<url::Url> upstream_url(const url::Url& upstream, std::string_view target) {
  const TargetParts parts = split_target(target);
  url::Url url = upstream;
  url.set_pathname(strip_api_segments(parts.path));
  url.set_query(parts.query);
  // Tested on the URL's own path, after the setter has run, not on the raw text.
  if (!url.path().starts_with("/v1/")) return std::nullopt;
  return url;
}

UpstreamEndpoint endpoint_of(const url::Url& url) {
  UpstreamEndpoint out;
  out.tls = url.scheme() == "https" || url.scheme() == "wss";
  out.port = url.port().value_or(out.tls ? 443 : 80);
  out.host = url.host();
  // Brackets around nothing are left as they are.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

void request_target(const url::Url& url, std::string& out) {
  out.assign(url.path());
  if (const auto query = url.query()) {
    out.push_back('?');
    out.append(*query);
  }
}

}  // namespace tvcr::forward
