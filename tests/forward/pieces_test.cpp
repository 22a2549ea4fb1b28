// The pure pieces of forwarding: the path rewrite, the header policy in both directions, the
// failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_date.hpp"
#include "forward/ca_bundle.hpp"
#include "forward/failure.hpp"
#include "forward/request_headers.hpp"
#include "forward/response_headers.hpp"
#include "forward/trust_store.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(StripApiSegments, TurnsEveryApiSegmentIntoASlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/", "/v1/"},
      {"/api/v1/users", "/v1/users"},
      {"/api/v1/api/keys", "/v1/keys"},
      {"/api/v1/x/api/y", "/v1/x/y"},
      {"/api/v1/apix", "/v1/apix"},
      {"/api/v1/api/api/z", "/v1/api/z"},
      {"/api/v1/%61pi/z", "/v1/%61pi/z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_api_segments(in), out) << in;
}

TEST(SplitTarget, QueryIsEverythingAfterTheFirstQuestionMark) {
  auto p = split_target("/api/v1/x?a=1?b#c");
  EXPECT_EQ(p.path, "/api/v1/x");
  EXPECT_EQ(p.query, "a=1?b#c");
  p = split_target("/api/v1/x?");
  EXPECT_EQ(p.query, "");
  p = split_target("/api/v1/x");
  EXPECT_FALSE(p.query.has_value());
  p = split_target("http://console:4200/api/v1/y?z");
  EXPECT_EQ(p.path, "/api/v1/y");
  EXPECT_EQ(p.query, "z");
}

struct HeaderCase {
  std::vector<std::pair<std::string, std::string>> browser;
  std::optional<std::string> peer;
  bool chunked;
  bool strip;
  std::vector<std::string> expected;
};

TEST(RequestHeaders, PolicyTable) {
  const HeaderCase cases[] = {
      // Names in lower case, repeated values kept in order, framing and Connection dropped,
      // x-forwarded-for replaced, suppressors for libcurl's Expect and Accept, Date added.
      {{{"Host", "console:4200"},
        {"Accept-Language", "de"},
        {"Accept-Language", "en"},
        {"Connection", "keep-alive"},
        {"Content-Length", "5"},
        {"X-Forwarded-For", "10.0.0.1"},
        {"X-Empty", ""}},
       "192.0.42.7",
       true,
       false,
       {"host: console:4200", "accept-language: de", "accept-language: en", "x-empty;",
        "x-forwarded-for: 192.0.42.7", "date: D",
        "expect:", "accept:", "transfer-encoding: chunked"}},
      // The browser's own Accept, Expect and Date stay; no peer keeps its x-forwarded-for;
      // no Host takes the URL's authority.
      {{{"accept", "*/*"},
        {"EXPECT", "100-continue"},
        {"date", "X"},
        {"x-forwarded-for", "1.2.3.4"},
        {"Transfer-Encoding", "chunked"}},
       std::nullopt,
       true,
       false,
       {"accept: */*", "expect: 100-continue", "date: X", "x-forwarded-for: 1.2.3.4",
        "host: up:8080", "transfer-encoding: chunked"}},
      // After a redirect to another origin the credentials stay behind; HEAD has no body.
      {{{"Cookie", "a=1"},
        {"Authorization", "Basic x"},
        {"Proxy-Authorization", "y"},
        {"X-A", "1"}},
       "::ffff:10.1.2.3",
       false,
       true,
       {"x-a: 1", "host: up:8080", "x-forwarded-for: ::ffff:10.1.2.3", "date: D",
        "expect:", "accept:"}},
  };
  for (const auto& c : cases) {
    const http::RequestHead head = [&] {
      http::RequestHead h;
      for (auto& [n, v] : c.browser) h.insert(n, v);
      return h;
    }();
    std::optional<boost::asio::ip::address> peer;
    if (c.peer) peer = boost::asio::ip::make_address(*c.peer);
    RequestHeaders headers;
    headers.build(RequestFacts{.head = head,
                               .peer = peer,
                               .date = "D",
                               .authority = "up:8080",
                               .chunked_body = c.chunked,
                               .strip_credentials = c.strip});
    const auto lines = headers.lines();
    std::vector<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RequestHeaders, Http2TakesTheAuthorityFromTheUrlAndDropsChunking) {
  http::RequestHead head;
  head.insert("Host", "console:4200");
  RequestHeaders headers;
  headers.build(RequestFacts{.head = head, .peer = std::nullopt, .date = "D", .authority = "up"});
  headers.use_http2();
  EXPECT_THAT(headers.lines(),
              ElementsAre("host: up", "date: D", "expect:", "accept:", "transfer-encoding:"));
  headers.use_http1();
  EXPECT_THAT(headers.lines(), ElementsAre("host: console:4200", "date: D",
                                           "expect:", "accept:", "transfer-encoding: chunked"));
  // The list libcurl walks is the same chain of nodes.
  std::vector<std::string_view> walked;
  for (curl_slist* n = headers.list(); n != nullptr; n = n->next) walked.emplace_back(n->data);
  EXPECT_EQ(walked, headers.lines());
}

TEST(ResponseHeadBuilder, KeepsEveryValueAndDropsFraming) {
  ResponseHeadBuilder b;
  const char* lines[] = {"HTTP/1.1 100 Continue\r\n",
                         "\r\n",
                         "HTTP/1.1 201 Created\r\n",
                         "Set-Cookie: a=1\r\n",
                         "Connection: close\r\n",
                         "set-cookie: b=2\r\n",
                         "Content-Length: 10\r\n",
                         "Transfer-Encoding: chunked\r\n",
                         "Keep-Alive: timeout=5\r\n",
                         "X-Folded: one\r\n",
                         "  two\r\n",
                         "X-Empty:\r\n",
                         "\r\n"};
  std::vector<ResponseHeadBuilder::Line> kinds;
  for (const char* l : lines) kinds.push_back(b.feed(l));
  EXPECT_EQ(kinds[1], ResponseHeadBuilder::Line::End);
  EXPECT_EQ(kinds.back(), ResponseHeadBuilder::Line::End);
  EXPECT_EQ(b.status(), 201u);
  EXPECT_FALSE(b.interim());
  std::vector<std::string> fields;
  for (const auto& f : b.head())
    fields.push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
  EXPECT_THAT(fields, ElementsAre("Set-Cookie=a=1", "set-cookie=b=2", "Keep-Alive=timeout=5",
                                  "X-Folded=one two", "X-Empty="));
  EXPECT_EQ(b.head().result_int(), 201u);
}

TEST(ResponseHeadBuilder, HttpTwoStatusLineAndMalformedLines) {
  ResponseHeadBuilder b;
  EXPECT_EQ(b.feed("HTTP/2 308\r\n"), ResponseHeadBuilder::Line::Status);
  EXPECT_EQ(b.status(), 308u);
  EXPECT_EQ(b.feed("location: /v1/next\r\n"), ResponseHeadBuilder::Line::Field);
  EXPECT_EQ(b.feed("\r\n"), ResponseHeadBuilder::Line::End);
  EXPECT_EQ(b.location(), "/v1/next");
  EXPECT_EQ(b.feed("HTTP/1.1 2x0 Bad\r\n"), ResponseHeadBuilder::Line::Malformed);
  EXPECT_EQ(b.feed("no colon here\r\n"), ResponseHeadBuilder::Line::Malformed);
}

// Heads that end at the size limit instead of at Beast's own limits (which throw).
TEST(ResponseHeadBuilder, HeadsBeyondTheLimitAreRefusedWhole) {
  using Line = ResponseHeadBuilder::Line;
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto field = [](std::size_t line_bytes) {
    return "X-Big: " + std::string(line_bytes - 9, 'v') + "\r\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // after the status line
    Line last;                       // the kind of the last line fed
  };
  std::vector<std::string> many_small;
  for (int i = 0; i < 10000; ++i) many_small.push_back("X-" + std::to_string(i) + ": v\r\n");
  std::vector<std::string> fits_exactly{field(kMaxHeadBytes - status.size() - 2), "\r\n"};
  std::vector<std::string> folded_growth{"X-Fold: start\r\n"};
  for (int i = 0; i < 100; ++i) folded_growth.push_back(" " + std::string(1000, 'f') + "\r\n");
  const Case cases[] = {
      {"65,000-byte line", {field(65000), "\r\n"}, Line::End},
      {"head of exactly the limit", fits_exactly, Line::End},
      {"65,534-byte line", {field(65534)}, Line::TooLarge},
      {"70,000-byte line", {field(70000)}, Line::TooLarge},
      {"1 MiB line", {field(1 << 20)}, Line::TooLarge},
      {"one byte past the limit",
       {field(kMaxHeadBytes - status.size() - 1), "\r\n"},
       Line::TooLarge},
      {"10,000 small fields", many_small, Line::TooLarge},
      {"folded value growing past the limit", folded_growth, Line::TooLarge},
  };
  for (const Case& c : cases) {
    ResponseHeadBuilder b;
    ASSERT_EQ(b.feed(status), Line::Status) << c.what;
    Line last = Line::Status;
    for (const std::string& l : c.lines) {
      last = b.feed(l);
      if (last == Line::TooLarge) break;
    }
    EXPECT_EQ(last, c.last) << c.what;
    if (c.last == Line::End) {
      const auto it = b.head().find("X-Big");
      ASSERT_NE(it, b.head().end()) << c.what;
      EXPECT_EQ(it->value().size() + 9, c.lines[0].size()) << c.what;
    }
  }
  // The count starts again with each head: a final head after an interim one has its own room.
  ResponseHeadBuilder b;
  EXPECT_EQ(b.feed("HTTP/1.1 100 Continue\r\n"), Line::Status);
  EXPECT_EQ(b.feed(field(40000)), Line::Field);
  EXPECT_EQ(b.feed("\r\n"), Line::End);
  EXPECT_EQ(b.feed(status), Line::Status);
  EXPECT_EQ(b.feed(field(40000)), Line::Field);
  EXPECT_EQ(b.feed("\r\n"), Line::End);
}

TEST(FailureText, TableOfLibcurlOutcomes) {
  struct Case {
    FailureFacts facts;
    std::string expected;
  };
  const Case cases[] = {
      {{CURLE_COULDNT_CONNECT, 111, "Failed to connect to 127.0.0.1 port 1", false},
       "Failed to connect to host: Connection refused (os error 111)"},
      {{CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: nosuch.invalid", false},
       "Failed to connect to host: Failed resolving hostname: failed to lookup address "
       "information: Could not resolve host: nosuch.invalid"},
      {{CURLE_OPERATION_TIMEDOUT, 0, "Connection timed out after 5000 milliseconds", false},
       "Failed to connect to host: Timeout while establishing connection"},
      {{CURLE_PEER_FAILED_VERIFICATION, 0, "SSL certificate problem: self-signed certificate",
        true},
       "Failed to connect to host: SSL certificate problem: self-signed certificate"},
      {{CURLE_SSL_CONNECT_ERROR, 104, "OpenSSL SSL_connect: Connection reset by peer", true},
       "Failed to connect to host: OpenSSL SSL_connect: Connection reset by peer"},
      {{CURLE_UNSUPPORTED_PROTOCOL, 0, "Protocol \"ftp\" not supported", false},
       "Invalid URL: Unknown URL scheme"},
      {{CURLE_UNSUPPORTED_PROTOCOL, 0, "Unsupported HTTP version in response", true},
       "invalid HTTP version specified"},
      {{CURLE_WEIRD_SERVER_REPLY, 0, "Invalid status line", true}, "invalid status provided"},
      {{CURLE_WEIRD_SERVER_REPLY, 0, "Header without colon", true}, "invalid Header provided"},
      {{CURLE_GOT_NOTHING, 0, "Empty reply from server", true}, "message is incomplete"},
      {{CURLE_RECV_ERROR, 104, "Recv failure: Connection reset by peer", true},
       "I/O error: Connection reset by peer (os error 104)"},
      {{CURLE_SEND_ERROR, 32, "Send failure: Broken pipe", true}, "Broken pipe (os error 32)"},
      {{CURLE_HTTP2, 0, "Error in the HTTP2 framing layer", false},
       "Failed to connect to host: Error in the HTTP2 framing layer"},
      {{CURLE_HTTP2_STREAM, 0, "Stream error in the HTTP/2 framing layer", true},
       "Stream error in the HTTP/2 framing layer"},
      {{CURLE_OUT_OF_MEMORY, 0, "Out of memory", true}, "message head is too large"},
      {{CURLE_URL_MALFORMAT, 0, "URL using bad/illegal format or missing URL", false},
       "URL using bad/illegal format or missing URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(c.facts), c.expected) << c.facts.detail;
}

TEST(FailureText, FallsBackToLibcurlsOwnTextWithoutDetail) {
  EXPECT_EQ(failure_text({CURLE_OUT_OF_MEMORY, 0, "", false}), "Out of memory");
}

TEST(TrustStore, BuiltInRootsAreAPublicSetOfUsualSize) {
  TrustStore roots(builtin_root_cas());
  EXPECT_GT(roots.size(), 100u);
  EXPECT_LT(roots.size(), 200u);
  TrustStore nothing("no certificates here");
  EXPECT_EQ(nothing.size(), 0u);
}

TEST(HttpDate, ImfFixdate) {
  char out[30];
  EXPECT_EQ(format_http_date(784111777, out), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace tvcr::forward
