/*
 * Decides which statuses count as redirects, where a Location leads and whether the method
 * changes. Absolute and relative targets both end in url::parse, so text it refuses gives nullopt.
 */
#include "forward/redirect.hpp"

#include <string>

namespace tvcr::forward {

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// "scheme://" with an alphabetic scheme: what counts as an absolute Location.
bool has_scheme(std::string_view location) {
  const std::size_t colon = location.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = location[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && !(i > 0 && other)) return false;
  }
  return location.substr(colon + 1).starts_with("//");
}

}  // namespace

std::optional<url::Url> resolve_location(const url::Url& current, std::string_view location) {
  if (has_scheme(location)) {
    auto next = url::parse(location);
    if (!next) return std::nullopt;
    return std::move(next).value();
  }
  std::string text;
  text.reserve(current.scheme().size() + current.host().size() + location.size() + 16);
  text.append(current.scheme());
  text.append("://");
  text.append(current.host());
  if (const auto port = current.port()) {
    text.push_back(':');
    text.append(std::to_string(*port));
  }
  if (!location.starts_with('/')) text.push_back('/');
  text.append(location);
  auto next = url::parse(text);
  if (!next) return std::nullopt;
  return std::move(next).value();
}

bool crosses_origin(const url::Url& from, const url::Url& to) {
  return from.scheme() != to.scheme() || from.host() != to.host() || from.port() != to.port();
}

bool becomes_get(unsigned status, std::string_view method) {
  // 307 and 308 leave here, so a POST stays a POST; after a 303 it becomes a GET, while a HEAD
  // stays a HEAD.
  if (status != 301 && status != 302 && status != 303) return false;
  return method != "GET" && method != "HEAD";
}

}  // namespace tvcr::forward
