// The pure pieces of forwarding: the path rewrite, the header policy in both directions, the
// failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http_date.hpp"
#include "fake_exchange.hpp"
#include "forward/ca_bundle.hpp"
#include "forward/failure.hpp"
#include "forward/request_headers.hpp"
#include "forward/response_headers.hpp"
#include "forward/response_parser.hpp"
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
  bool strip;
  std::vector<std::string> expected;
};

TEST(RequestHeaders, PolicyTable) {
  const HeaderCase cases[] = {
      // Names in lower case, repeated values kept in order, framing and Connection dropped,
      // x-forwarded-for replaced, Date added; nothing of the client's own (Expect, Accept).
      {{{"Host", "console:4200"},
        {"Accept-Language", "de"},
        {"Accept-Language", "en"},
        {"Connection", "keep-alive"},
        {"Content-Length", "5"},
        {"X-Forwarded-For", "10.0.0.1"},
        {"X-Empty", ""}},
       "192.0.42.7",
       false,
       {"host: console:4200", "accept-language: de", "accept-language: en",
        "x-empty: ", "x-forwarded-for: 192.0.42.7", "date: D"}},
      // The browser's own Accept, Expect and Date stay; no peer keeps its x-forwarded-for;
      // no Host takes the URL's authority.
      {{{"accept", "*/*"},
        {"EXPECT", "100-continue"},
        {"date", "X"},
        {"x-forwarded-for", "1.2.3.4"},
        {"Transfer-Encoding", "chunked"}},
       std::nullopt,
       false,
       {"accept: */*", "expect: 100-continue", "date: X", "x-forwarded-for: 1.2.3.4",
        "host: up:8080"}},
      // After a redirect to another origin the credentials stay behind.
      {{{"Cookie", "a=1"},
        {"Authorization", "Basic x"},
        {"Proxy-Authorization", "y"},
        {"X-A", "1"}},
       "::ffff:10.1.2.3",
       true,
       {"x-a: 1", "host: up:8080", "x-forwarded-for: ::ffff:10.1.2.3", "date: D"}},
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
                               .strip_credentials = c.strip});
    std::vector<std::string> got;
    for (const HeadField& f : headers.fields()) {
      got.push_back(std::string(f.name) + ": " + std::string(f.value));
    }
    EXPECT_EQ(got, c.expected);
  }
}

// A forward's request laid out again (a redirect, the next forward) has no trace of the last.
TEST(RequestHeaders, ABuildReplacesTheLastOne) {
  http::RequestHead big;
  for (int i = 0; i < 50; ++i) big.insert("X-" + std::to_string(i), std::string(100, 'v'));
  http::RequestHead small;
  small.insert("Host", "console:4200");
  RequestHeaders headers;
  headers.build(RequestFacts{.head = big, .peer = std::nullopt, .date = "D", .authority = "up"});
  EXPECT_EQ(headers.fields().size(), 52u);
  headers.build(RequestFacts{.head = small, .peer = std::nullopt, .date = "D", .authority = "up"});
  std::vector<std::string> got;
  for (const HeadField& f : headers.fields()) {
    got.push_back(std::string(f.name) + ": " + std::string(f.value));
  }
  EXPECT_THAT(got, ElementsAre("host: console:4200", "date: D"));
}

// An upstream's answer read as the engine reads it: bytes put to the parser as they arrive
// (`piece` at a time, so that a head is whole only in a later put than its start), a new parser
// after an interim answer. The final head as the browser gets it, or why it was refused.
struct ReadAnswer final : AnswerSink {
  std::optional<testing::ResponseHead> head;
  unsigned status = 0;
  std::optional<std::string> location;
  std::vector<std::string> upstream_fields;  // "name=value", as the upstream sent them
  std::optional<FailureKind> refused;

  bool on_upstream_head(const UpstreamHead& h) override {
    status = h.status;
    for (const HeadField& f : h.fields) {
      upstream_fields.push_back(std::string(f.name) + "=" + std::string(f.value));
    }
    if (const auto where = location_of(h.fields)) location = std::string(*where);
    head = testing::browser_head(h.status, h.fields);
    return true;
  }
  BodyTake on_upstream_body(std::string_view) override { return BodyTake::Taken; }

  explicit ReadAnswer(std::string_view bytes, std::size_t piece = 1) {
    ResponseParser::Scratch scratch;
    std::optional<ResponseParser> parser;
    parser.emplace(*this, scratch, kMaxHeadBytes, false);
    std::string in;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      in.append(bytes.substr(at, piece));
      while (!in.empty() && !head) {
        boost::beast::error_code ec;
        const std::size_t used = parser->put(boost::asio::buffer(in), ec);
        // The bytes a put went past are gone, as from a read room that is reused.
        in.erase(0, used);
        if (ec == boost::beast::http::error::header_limit) {
          refused = FailureKind::HeadTooLarge;
          return;
        }
        if (ec && ec != boost::beast::http::error::need_more) {
          refused = FailureKind::BadHeader;
          return;
        }
        if (!parser->is_header_done() || parser->status() >= 200) break;
        parser.emplace(*this, scratch, kMaxHeadBytes, false);
      }
    }
  }
};

// Read whole and in pieces of every size: Beast reports the fields of a head whose status line
// came in one put before the head is whole, so some pieces split it between reads. The interim
// answer's fields are not the final head's.
TEST(ResponseHead, KeepsEveryValueAndDropsFraming) {
  const std::string answer =
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\nX-Hint: h\r\n\r\n"
      "HTTP/1.1 201 Created\r\n"
      "Set-Cookie: a=1\r\n"
      "Connection: close\r\n"
      "set-cookie: b=2\r\n"
      "Content-Length: 10\r\n"
      "Location: /v1/made/7\r\n"
      "Keep-Alive: timeout=5\r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "X-Other-Fold: three\r\n"
      "\tfour\r\n"
      "X-Empty:\r\n"
      "\r\n";
  for (std::size_t piece = 1; piece <= answer.size() && !HasFailure(); ++piece) {
    SCOPED_TRACE(piece);
    const ReadAnswer read(answer, piece);
    ASSERT_TRUE(read.head);
    EXPECT_EQ(read.status, 201u);
    EXPECT_THAT(read.upstream_fields,
                ElementsAre("Set-Cookie=a=1", "Connection=close", "set-cookie=b=2",
                            "Content-Length=10", "Location=/v1/made/7", "Keep-Alive=timeout=5",
                            "X-Folded=one two", "X-Other-Fold=three four", "X-Empty="));
    EXPECT_EQ(read.location, "/v1/made/7");
    std::vector<std::string> fields;
    for (const auto& f : *read.head)
      fields.push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
    EXPECT_THAT(fields, ElementsAre("Set-Cookie=a=1", "set-cookie=b=2", "Location=/v1/made/7",
                                    "Keep-Alive=timeout=5", "X-Folded=one two",
                                    "X-Other-Fold=three four", "X-Empty="));
    EXPECT_EQ(read.head->result_int(), 201u);
  }
}

// An HTTP/2 head comes as fields, never as text: the same policy and the same Location.
TEST(ResponseHead, FieldsOfAnyProtocolTakeTheSamePolicy) {
  const HeadField fields[] = {{"location", "/v1/next"}, {"transfer-encoding", "chunked"},
                              {"content-length", "3"},  {"connection", "close"},
                              {"set-cookie", "a=1"},    {"set-cookie", "b=2"}};
  const UpstreamHead upstream{.status = 308, .fields = fields};
  EXPECT_EQ(location_of(upstream.fields), "/v1/next");
  const testing::ResponseHead head = testing::browser_head(upstream.status, upstream.fields);
  EXPECT_EQ(head.result_int(), 308u);
  std::vector<std::string> kept;
  for (const auto& f : head)
    kept.push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
  EXPECT_THAT(kept, ElementsAre("location=/v1/next", "set-cookie=a=1", "set-cookie=b=2"));
  EXPECT_FALSE(location_of({}));
}

// Heads that end at the size limit instead of at Beast's own limits of a field (which throw).
TEST(ResponseHead, HeadsBeyondTheLimitAreRefusedWhole) {
  const std::string status = "HTTP/1.1 200 OK\r\n";
  auto field = [](std::size_t line_bytes) {
    return "X-Big: " + std::string(line_bytes - 9, 'v') + "\r\n";
  };
  std::string many_small;
  for (int i = 0; i < 10000; ++i) many_small += "X-" + std::to_string(i) + ": v\r\n";
  std::string folded_growth = "X-Fold: start\r\n";
  for (int i = 0; i < 100; ++i) folded_growth += " " + std::string(1000, 'f') + "\r\n";
  const struct {
    const char* what;
    std::string after_status;  // the fields, without the head's empty line
    bool refused;
  } cases[] = {
      {"65,000-byte line", field(65000), false},
      {"head of exactly the limit", field(kMaxHeadBytes - status.size() - 2), false},
      {"65,534-byte line", field(65534), true},
      {"70,000-byte line", field(70000), true},
      {"1 MiB line", field(1 << 20), true},
      {"one byte past the limit", field(kMaxHeadBytes - status.size() - 1), true},
      {"10,000 small fields", many_small, true},
      {"folded value growing past the limit", folded_growth, true},
  };
  for (const auto& c : cases) {
    const ReadAnswer read(status + c.after_status + "\r\n", 997);
    if (c.refused) {
      EXPECT_EQ(read.refused, FailureKind::HeadTooLarge) << c.what;
      EXPECT_FALSE(read.head) << c.what;
      continue;
    }
    ASSERT_TRUE(read.head) << c.what;
    const auto it = read.head->find("X-Big");
    ASSERT_NE(it, read.head->end()) << c.what;
    EXPECT_EQ(it->value().size() + 9, c.after_status.size()) << c.what;
  }
  // The count starts again with each head: a final head after an interim one has its own room.
  const ReadAnswer read(
      "HTTP/1.1 100 Continue\r\n" + field(40000) + "\r\n" + status + field(40000) + "\r\n", 997);
  EXPECT_TRUE(read.head);
}

TEST(FailureText, TableOfOutcomes) {
  using K = FailureKind;
  const struct {
    FailureKind kind;
    const char* detail;
    const char* expected;
  } cases[] = {
      {K::UrlWithoutScheme, "", "Invalid URL: Missing URL scheme"},
      {K::UnknownScheme, "", "Invalid URL: Unknown URL scheme"},
      {K::UrlWithoutHost, "", "Invalid URL: Missing host name"},
      {K::Connect, "Connection refused (os error 111)",
       "Failed to connect to host: Connection refused (os error 111)"},
      {K::Resolve, "Name or service not known",
       "Failed to connect to host: Failed resolving hostname: failed to lookup address "
       "information: Name or service not known"},
      {K::NoAddress, "", "Failed to connect to host: No DNS records found for the input"},
      {K::ConnectTimeout, "", "Failed to connect to host: Timeout while establishing connection"},
      {K::HandshakeTimeout, "", "Failed to connect to host: TLS handshake timed out"},
      {K::Connect, "certificate verify failed: self-signed certificate",
       "Failed to connect to host: certificate verify failed: self-signed certificate"},
      {K::Connect, "Connection reset by peer (os error 104)",
       "Failed to connect to host: Connection reset by peer (os error 104)"},
      {K::BadVersion, "", "invalid HTTP version specified"},
      {K::BadStatus, "", "invalid status provided"},
      {K::BadHeader, "", "invalid Header provided"},
      {K::HeadTooLarge, "", "message head is too large"},
      {K::Incomplete, "", "message is incomplete"},
      {K::Receive, "Connection reset by peer (os error 104)",
       "I/O error: Connection reset by peer (os error 104)"},
      {K::Send, "Broken pipe (os error 32)", "Broken pipe (os error 32)"},
      {K::BadBody, "bad chunk", "bad chunk"},
      {K::Http2, "the upstream reset the stream: INTERNAL_ERROR",
       "the upstream reset the stream: INTERNAL_ERROR"},
      {K::Http2Connect, "the upstream did not answer with an HTTP/2 connection preface",
       "Failed to connect to host: the upstream did not answer with an HTTP/2 connection "
       "preface"},
      {K::HeadTimeout, "", "Timeout while waiting for response"},
      {K::BodyTimeout, "", "Response Payload IO timed out"},
      {K::BrowserBody, "end of stream", "end of stream"},
      {K::BrowserWrite, "Broken pipe", "Broken pipe"},
      {K::Refused, "std::bad_alloc", "std::bad_alloc"},
      {K::Refused, "", "unexpected failure in the upstream transfer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_text(Failure{c.kind, c.detail}), c.expected) << c.expected;
  }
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
