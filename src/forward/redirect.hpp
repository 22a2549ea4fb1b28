#pragma once
// Redirects are followed by the forward itself, so that each rule is ours: which answers are
// followed, where a relative Location leads, what happens to the method and credentials.
#include <optional>
#include <string_view>

#include "url/url.hpp"

namespace tvcr::forward {

inline constexpr int kMaxRedirects = 10;

bool is_redirect_status(unsigned status);

// The next URL: an absolute Location as it is; anything else is a path and query (with a "/"
// put in front when missing) on the scheme, host and port of the URL just requested.
std::optional<url::Url> resolve_location(const url::Url& current, std::string_view location);

// True when scheme, host or port differ, so credentials must not follow.
bool crosses_origin(const url::Url& from, const url::Url& to);

// 301, 302 and 303 turn every method but GET and HEAD into a bodiless GET.
bool becomes_get(unsigned status, std::string_view method);

}  // namespace tvcr::forward
