// Where a request goes: the rewrite of the upstream URL, the escape check, and where a
// redirect leads.
#include <gtest/gtest.h>

#include "forward/redirect.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {
namespace {

// The Url is moved out of the parse result, so callers own it and can pass a call straight into an
// assertion. The expectation puts the offending text in the failure message.
url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return std::move(u).value();
}

// The base gives scheme, host and port; its own /base and x=1 leave no trace. An "/api" goes from
// in front of /v1 and from right behind it, so /api/v1/api/keys becomes /v1/keys. Escapes stay as
// written: decoding %2F would turn one path segment into two.
TEST(UpstreamUrl, ReplacesPathAndQueryOfTheUpstream) {
  const url::Url base = parsed("http://up.example:8080/base?x=1");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/users?id=3", "http://up.example:8080/v1/users?id=3"},
      {"/api/v1/", "http://up.example:8080/v1/"},
      {"/api/v1/api/keys", "http://up.example:8080/v1/keys"},
      {"/api/v1/a/../b", "http://up.example:8080/v1/b"},
      {"/api/v1/x?", "http://up.example:8080/v1/x?"},
      {"/api/v1/a%2Fb?q=%20", "http://up.example:8080/v1/a%2Fb?q=%20"},
  };
  for (const auto& [target, expected] : cases) {
    const auto url = upstream_url(base, target);
    // An assertion rather than an expectation, because the next line dereferences the result.
    ASSERT_TRUE(url) << target;
    EXPECT_EQ(url->href(), expected) << target;
  }
}

// The check has to look at the resolved path: in /api/v1/x/../../y the first ".." cancels x and
// the second removes v1. "%2e%2e" counts as ".." and a backslash as a slash, as URL parsers for
// browsers read them.
TEST(UpstreamUrl, RefusesPathsThatLeaveV1) {
  const url::Url base = parsed("https://up.example/");
  for (std::string_view target : {"/api/v1/../admin", "/api/v1/%2e%2e/admin", "/api/v1/..",
                                  "/api/v1/x/../../y", "/api/v1/..\\admin"}) {
    EXPECT_FALSE(upstream_url(base, target)) << target;
  }
  // Dot segments alone are no reason to refuse: this one resolves to /v1/y.
  EXPECT_TRUE(upstream_url(base, "/api/v1/x/../y"));
}

// An empty result means the upstream is usable.
TEST(UnusableUpstream, SchemeAndHostChecks) {
  EXPECT_EQ(unusable_upstream(parsed("ftp://up/")), FailureKind::UnknownScheme);
  EXPECT_EQ(unusable_upstream(parsed("mailto:someone")), FailureKind::UnknownScheme);
  EXPECT_FALSE(unusable_upstream(parsed("http://up/")));
  EXPECT_FALSE(unusable_upstream(parsed("wss://up/")));
}

// ws and wss are spoken as http and https, each with its default port; an IPv6 literal is
// connected to without its brackets.
TEST(UpstreamEndpoint, SchemesPortsAndHosts) {
  // An explicit port wins over the default, and TLS follows the scheme, not the port: ws on 81
  // stays cleartext, https on 8443 does not.
  const struct {
    std::string_view url;
    std::string_view host;
    std::uint16_t port;
    bool tls;
  } cases[] = {
      {"ws://up:81/v1/", "up", 81, false},    {"wss://up/v1/", "up", 443, true},
      {"ws://up/", "up", 80, false},          {"http://up/", "up", 80, false},
      {"https://up:8443/", "up", 8443, true}, {"https://[::1]/", "::1", 443, true},
  };
  for (const auto& c : cases) {
    const url::Url url = parsed(c.url);
    const UpstreamEndpoint endpoint = endpoint_of(url);
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.tls, c.tls) << c.url;
  }
  // Starting from leftover text shows that request_target replaces the string rather than
  // appending to it.
  std::string target = "left over";
  request_target(parsed("http://up/v1/x?"), target);
  EXPECT_EQ(target, "/v1/x?");
  request_target(parsed("http://up/v1/y"), target);
  EXPECT_EQ(target, "/v1/y");
}

// A relative location resolves from the root, not from the current path's folder: "v1/other?x"
// gives /v1/other, where RFC 3986 would give /v1/v1/other. Likewise "//elsewhere/v1/x" stays a
// path on the same host instead of naming a new one.
TEST(Redirect, ResolvesLocation) {
  const url::Url current = parsed("http://up:8080/v1/a?q=1");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/v1/other", "http://up:8080/v1/other"},
      {"v1/other?x", "http://up:8080/v1/other?x"},
      {"?only", "http://up:8080/?only"},
      {"//elsewhere/v1/x", "http://up:8080//elsewhere/v1/x"},
      {"https://other.example/v1/z", "https://other.example/v1/z"},
  };
  for (const auto& [location, expected] : cases) {
    const auto next = resolve_location(current, location);
    ASSERT_TRUE(next) << location;
    EXPECT_EQ(next->href(), expected) << location;
  }
}

// A change of scheme, port or host is enough by itself to cross origins. HEAD stays HEAD on a 302,
// and 307 and 308 keep the method.
TEST(Redirect, OriginAndMethodRules) {
  const url::Url a = parsed("http://up:8080/v1/a");
  EXPECT_FALSE(crosses_origin(a, parsed("http://up:8080/v1/b")));
  EXPECT_TRUE(crosses_origin(a, parsed("https://up:8080/v1/b")));
  EXPECT_TRUE(crosses_origin(a, parsed("http://up:8081/v1/b")));
  EXPECT_TRUE(crosses_origin(a, parsed("http://other:8080/v1/b")));
  EXPECT_TRUE(becomes_get(303, "POST"));
  EXPECT_TRUE(becomes_get(301, "DELETE"));
  EXPECT_FALSE(becomes_get(302, "HEAD"));
  EXPECT_FALSE(becomes_get(307, "POST"));
  EXPECT_FALSE(becomes_get(308, "PUT"));
  for (unsigned s : {301u, 302u, 303u, 307u, 308u}) EXPECT_TRUE(is_redirect_status(s));
  for (unsigned s : {300u, 304u, 305u, 200u}) EXPECT_FALSE(is_redirect_status(s));
}

}  // namespace
}  // namespace tvcr::forward
