#include "forward/upstream_target.hpp"

namespace tvcr::forward {

namespace {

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

std::optional<std::string_view> unusable_upstream(const url::Url& upstream) {
  const std::string_view scheme = upstream.scheme();
  if (scheme.empty()) return "Invalid URL: Missing URL scheme";
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
    return "Invalid URL: Unknown URL scheme";
  }
  if (upstream.host().empty()) return "Invalid URL: Missing host name";
  return std::nullopt;
}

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
  if (!url.path().starts_with("/v1/")) return std::nullopt;
  return url;
}

void curl_url_text(const url::Url& url, std::string& out) {
  const std::string& href = url.href();
  const std::string_view scheme = url.scheme();
  if (scheme == "ws" || scheme == "wss") {
    out.assign(scheme == "ws" ? "http" : "https");
    out.append(std::string_view(href).substr(scheme.size()));
  } else {
    out.assign(href);
  }
}

}  // namespace tvcr::forward
