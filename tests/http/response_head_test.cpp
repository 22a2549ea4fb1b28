/*
 * Compares rendered response heads byte for byte, and checks the date text they carry and the rule
 * that sends a target to the API. The three tests share no state; the heads get a fixed date so
 * that their expected text is constant.
 */
#include "http/response_head.hpp"

#include <gtest/gtest.h>

#include "core/http_date.hpp"
#include "http/router.hpp"

namespace tvcr::http {
namespace {

constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// Renders into a string that was used and cleared, like a buffer kept between answers.
std::string head(const HeadSpec& spec) {
  std::string out = "stale";
  out.clear();
  render_head(out, spec, kDate);
  return out;
}

// The given fields are copied as they stand, so they must bring their own line ends. A zero length
// is still written, while None and UntilClose write none. A status without a known reason, 299,
// keeps the space after the number.
TEST(ResponseHead, FramingAndPersistence) {
  struct Case {
    HeadSpec spec;
    std::string_view expected;
  } cases[] = {
      {{200, "ETag: \"1\"\r\n", Framing::Length, 1024, Persistence::KeepAlive},
       "HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nETag: \"1\"\r\n"
       "Content-Length: 1024\r\n\r\n"},
      {{304, "ETag: \"1\"\r\n", Framing::None, 0, Persistence::KeepAliveExplicit},
       "HTTP/1.1 304 Not Modified\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nETag: \"1\"\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {{408, "", Framing::Length, 0, Persistence::Close},
       "HTTP/1.1 408 Request Timeout\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
       "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {{502, "", Framing::Chunked, 0, Persistence::KeepAlive},
       "HTTP/1.1 502 Bad Gateway\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"},
      {{299, "", Framing::UntilClose, 0, Persistence::Close},
       "HTTP/1.1 299 \r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(head(c.spec), c.expected) << c.spec.status;
}

TEST(HttpDate, Imf) {
  // 29 characters and the terminating null.
  char text[30];
  // 784111777 is 9075 whole days and 31777 seconds, which is 08:49:37.
  format_http_date(784111777, text);
  EXPECT_STREQ(text, "Sun, 06 Nov 1994 08:49:37 GMT");
  format_http_date(951782400, text);  // leap day
  EXPECT_STREQ(text, "Tue, 29 Feb 2000 00:00:00 GMT");
  HttpDateCache cache;
  // The current time varies, so only the form is checked.
  EXPECT_EQ(cache.now().size(), 29u);
  EXPECT_TRUE(cache.now().ends_with(" GMT"));
}

TEST(Router, OnlyTheVersionedPrefixGoesToTheApi) {
  for (const char* t : {"/api/v1/", "/api/v1/status", "/api/v1/a/b?c=d", "/api/v1//x"}) {
    EXPECT_TRUE(is_api_target(t)) << t;
  }
  // The slash after "v1" is required and must belong to the path: the one in the query of
  // "/api/v1?x=/" does not count. Letter case matters too.
  for (const char* t : {"/api/v1", "/api", "/api/v2/x", "/API/v1/x", "/x/api/v1/", "*",
                        "http://h/api/v1/x", "/api/v1?x=/"}) {
    EXPECT_FALSE(is_api_target(t)) << t;
  }
}

}  // namespace
}  // namespace tvcr::http
