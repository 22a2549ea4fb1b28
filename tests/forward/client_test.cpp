// The client against scripted loopback upstreams, over cleartext HTTP/1.1 and TLS with HTTP/1.1
// or HTTP/2: what reaches the upstream, what reaches the browser, redirects, failures and
// back-pressure.
#include "forward/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "fake_exchange.hpp"
#include "forward/trust_store.hpp"
#include "forward/upstream_transfer.hpp"
#include "stub_upstream.hpp"

namespace tvcr::forward {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeExchange;
using ::testing::HasSubstr;
using testing::make_head;
using testing::run_until;
using testing::SeenRequest;
using ::testing::StartsWith;
using testing::StubConnection;
using testing::StubUpstream;
using testing::test_keys;
using testing::Wire;
using testing::wire_name;

url::Url parsed(std::string_view text) {
  return url::parse(text).value();
}

std::vector<std::string> field_values(const testing::ResponseHead& head, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& f : head) {
    if (boost::beast::iequals(f.name_string(), name)) out.emplace_back(f.value());
  }
  return out;
}

// Reads the first request and answers it with these bytes.
StubUpstream::Script answering(std::string bytes) {
  return [bytes = std::move(bytes)](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    if (c.read_request(r)) c.write(bytes);
  };
}

// Answers each request with the bytes the function makes from it.
StubUpstream::Script replying(std::function<std::string(const SeenRequest&)> reply) {
  return [reply](StubConnection& c, StubUpstream& stub) {
    SeenRequest r;
    while (c.read_request(r)) {
      stub.record(r);
      c.write(reply(r));
    }
  };
}

std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

// Each case runs over every wire: cleartext HTTP/1.1, and TLS with HTTP/1.1 or HTTP/2.
class ClientTest : public ::testing::TestWithParam<Wire> {
 protected:
  Wire wire() const { return GetParam(); }
  bool h2() const { return wire() == Wire::TlsHttp2; }
  // A request line as the stub shows it over this wire.
  std::string line(std::string_view method_and_target) const {
    return std::string(method_and_target) + (h2() ? " HTTP/2" : " HTTP/1.1");
  }
  ClientConfig config() {
    ClientConfig c;
    c.deadline = 800ms;
    if (wire() != Wire::Plain) c.test_trust_pem = test_keys().ca_pem();
    return c;
  }
  // Runs one exchange through a client on this test's loop.
  std::unique_ptr<FakeExchange> exchange(http::RequestHead head) {
    return std::make_unique<FakeExchange>(context_, std::move(head));
  }
  void start(Client& client, FakeExchange& ex) { ex.attach(client.start(ex)); }
  bool run(FakeExchange& ex, std::chrono::milliseconds limit = 5s) {
    return run_until(
        context_, [&] { return ex.ended(); }, limit);
  }

  boost::asio::io_context context_;
};

// The cases about HTTP/1.1's own framing: answers that lie about their end, heads that do not
// parse, connections closed between requests. Their HTTP/2 counterparts are frames, in
// h2_session_test.cpp.
class Http1ClientTest : public ClientTest {};

TEST_P(ClientTest, RelaysRequestAndAnswerWithTheHeaderPolicy) {
  StubUpstream up(
      wire(), replying([](const SeenRequest&) {
        return std::string(
            "HTTP/1.1 201 Created\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: close\r\n"
            "Keep-Alive: timeout=5\r\nContent-Length: 5\r\n\r\nhello");
      }));
  Client client(context_, parsed(up.url("/base?x=1")), config());
  auto ex = exchange(make_head("GET", "/api/v1/api/users?id=3",
                               {{"Host", "console:4200"},
                                {"Accept-Language", "de"},
                                {"Accept-Language", "en"},
                                {"X-Forwarded-For", "10.9.9.9"},
                                {"Connection", "keep-alive"},
                                {"Accept-Encoding", "gzip"}}));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));

  ASSERT_EQ(up.seen().size(), 1u);
  const SeenRequest r = up.seen()[0];
  EXPECT_EQ(r.request_line(), line("GET /v1/users?id=3"));
  if (h2()) {
    // The authority is the URL's, and the protocol frames the body.
    EXPECT_EQ(r.header(":authority"), "localhost:" + std::to_string(up.port()));
    EXPECT_TRUE(r.headers("host").empty());
    EXPECT_TRUE(r.headers("transfer-encoding").empty());
  } else {
    EXPECT_EQ(r.header("host"), "console:4200");
    EXPECT_EQ(r.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(r.chunked);
  }
  EXPECT_THAT(r.headers("accept-language"), ElementsAre("de", "en"));
  EXPECT_THAT(r.headers("x-forwarded-for"), ElementsAre("192.0.2.7"));
  EXPECT_EQ(r.header("accept-encoding"), "gzip");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("date").empty());
  for (std::string_view absent :
       {"connection", "user-agent", "accept", "expect", "content-length"}) {
    EXPECT_TRUE(r.headers(absent).empty()) << absent;
  }
  // Names as written on the wire are lower case.
  EXPECT_THAT(r.head, HasSubstr("\r\naccept-language: de\r\naccept-language: en\r\n"));
  EXPECT_THAT(r.head, HasSubstr("\r\nx-forwarded-for: 192.0.2.7\r\n"));

  ASSERT_TRUE(ex->head);
  EXPECT_EQ(ex->head->result_int(), 201u);
  EXPECT_THAT(field_values(*ex->head, "set-cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_TRUE(field_values(*ex->head, "connection").empty());
  // HTTP/2 has no Keep-Alive field to relay.
  if (!h2()) {
    EXPECT_THAT(field_values(*ex->head, "keep-alive"), ElementsAre("timeout=5"));
  }
  EXPECT_EQ(ex->body, "hello");
  EXPECT_TRUE(ex->finished);
}

TEST_P(ClientTest, StreamsTheRequestBodyAndReusesTheConnection) {
  StubUpstream up(wire(),
                  replying([](const SeenRequest& r) { return ok(std::to_string(r.body.size())); }));
  Client client(context_, parsed(up.url()), config());
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    auto ex = exchange(make_head("PATCH", "/api/v1/upload", {{"Content-Length", "999"}}));
    std::vector<std::string> pieces;
    for (int i = 0; i < 40; ++i)
      pieces.push_back(std::string(30000 + i, static_cast<char>('a' + i % 26)));
    expected.clear();
    for (auto& p : pieces) expected += p;
    ex->set_body(pieces);
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    EXPECT_EQ(ex->body, std::to_string(expected.size()));
  }
  ASSERT_EQ(up.seen().size(), 3u);
  EXPECT_EQ(up.seen()[2].request_line(), line("PATCH /v1/upload"));
  EXPECT_EQ(up.seen()[2].body.size(), expected.size());
  EXPECT_TRUE(up.seen()[2].body == expected);
  EXPECT_EQ(up.connections(), 1);
}

TEST_P(ClientTest, AnswerFramingsReachTheBrowserWhole) {
  struct Case {
    std::string name;
    std::string answer;  // the connection closes after it
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n2\r\nde\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       200, "abcde"},
      {"no length: the body ends with the connection", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200,
       "until close"},
      {"interim answers before the final one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
       202, "ok"},
      {"bytes beyond the length are not relayed",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n\r\n", 200, "ok"},
  };
  for (const Case& c : cases) {
    StubUpstream up(wire(), answering(c.answer));
    Client client(context_, parsed(up.url()), config());
    auto ex = exchange(make_head("GET", "/api/v1/x"));
    start(client, *ex);
    ASSERT_TRUE(run(*ex)) << c.name;
    ASSERT_TRUE(ex->head) << c.name;
    EXPECT_EQ(ex->head->result_int(), c.status) << c.name;
    EXPECT_TRUE(field_values(*ex->head, "link").empty()) << c.name;
    EXPECT_EQ(ex->body, c.body) << c.name;
    EXPECT_TRUE(ex->finished) << c.name;
  }
}

TEST_P(ClientTest, AConnectionTheUpstreamClosedIsNotReused) {
  // The upstream answers one request per connection and closes it after `linger`, without
  // saying so over HTTP/1.1 (over HTTP/2 its GOAWAY says so, and that is what is tested there);
  // the next request comes `pause` after the answer. A request whose body has gone
  // out cannot be sent again, so the closed connection must be noticed before it is used.
  struct Case {
    std::chrono::milliseconds linger, pause;
    bool body;
  };
  for (const Case c : {Case{0ms, 0ms, false}, Case{100ms, 300ms, false}, Case{20ms, 200ms, true},
                       Case{100ms, 1300ms, true}}) {
    StubUpstream up(wire(), [&c](StubConnection& conn, StubUpstream& stub) {
      SeenRequest r;
      if (!conn.read_request(r)) return;
      stub.record(r);
      conn.write(ok("one"));
      std::this_thread::sleep_for(c.linger);
    });
    Client client(context_, parsed(up.url()), config());
    for (int round = 0; round < 3; ++round) {
      auto ex = exchange(make_head(c.body ? "POST" : "GET", "/api/v1/x"));
      if (c.body) ex->set_body({"payload"});
      start(client, *ex);
      ASSERT_TRUE(run(*ex));
      ASSERT_TRUE(ex->head) << c.pause.count() << " ms, round " << round << ": "
                            << ex->responded_body;
      EXPECT_EQ(ex->body, "one");
      if (c.pause > 0ms)
        run_until(
            context_, [] { return false; }, c.pause);
    }
    EXPECT_EQ(up.seen().size(), 3u);
  }
}

// A head that arrives in two segments, the first holding the status line and whole fields (a
// folded one among them): the fields read in the first keep their text once the read room is
// reused for the second.
TEST_P(Http1ClientTest, AHeadInTwoSegmentsKeepsTheFieldsOfTheFirst) {
  StubUpstream up(wire(), [](StubConnection& conn, StubUpstream&) {
    SeenRequest r;
    if (!conn.read_request(r)) return;
    conn.write("HTTP/1.1 200 OK\r\nX-First: alpha\r\nX-Folded: one\r\n two\r\nSet-Cookie: a=1\r\n");
    std::this_thread::sleep_for(60ms);
    conn.write("X-Later: beta\r\nContent-Length: 5\r\n\r\nhello");
  });
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("GET", "/api/v1/x"));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  ASSERT_TRUE(ex->head);
  std::vector<std::string> fields;
  for (const auto& f : *ex->head)
    fields.push_back(std::string(f.name_string()) + "=" + std::string(f.value()));
  EXPECT_THAT(fields,
              ElementsAre("X-First=alpha", "X-Folded=one two", "Set-Cookie=a=1", "X-Later=beta"));
  EXPECT_EQ(ex->body, "hello");
}

// An upstream that writes past the end of an answer, in the same segment or a later one:
// whatever it wrote belongs to no request, so the connection carries nothing more, and every
// request after it gets its own answer (the extra bytes look like an answer of their own).
TEST_P(Http1ClientTest, BytesAfterAnAnswerNeverReachAnotherRequest) {
  const std::string evil = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\nEVIL-from-secret-of-alice";
  struct Case {
    const char* name;
    const char* method;
    std::string answer;
    bool same_segment = false;
  };
  const Case cases[] = {
      {"a body after 204", "GET", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"a body after 304", "GET", "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n"},
      {"a body after the answer to HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n"},
      {"bytes beyond Content-Length", "GET", ok("short")},
      {"a body after 204, same segment", "GET", "HTTP/1.1 204 No Content\r\n\r\n", true},
      {"bytes beyond Content-Length, same segment", "GET", ok("short"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream up(wire(), [&](StubConnection& conn, StubUpstream& stub) {
      SeenRequest r;
      while (conn.read_request(r)) {
        stub.record(r);
        const std::string target = r.request_line().substr(r.request_line().find(' ') + 1);
        if (target.starts_with("/v1/liar") && c.same_segment) {
          conn.write(c.answer + evil);
        } else if (target.starts_with("/v1/liar")) {
          conn.write(c.answer);
          std::this_thread::sleep_for(60ms);
          conn.write(evil);
        } else {
          conn.write(ok("resp-" + target.substr(0, target.find(' '))));
        }
      }
    });
    Client client(context_, parsed(up.url()), config());
    auto liar = exchange(make_head(c.method, "/api/v1/liar"));
    start(client, *liar);
    ASSERT_TRUE(run(*liar));
    EXPECT_TRUE(liar->finished);
    run_until(
        context_, [] { return false; }, 150ms);  // the extra bytes arrive meanwhile
    for (int i = 0; i < 4; ++i) {
      const std::string path = "/v1/user" + std::to_string(i);
      auto ex = exchange(make_head("GET", "/api" + path));
      start(client, *ex);
      ASSERT_TRUE(run(*ex));
      EXPECT_EQ(ex->body, "resp-" + path);
    }
  }
}

// A kept connection that the upstream closes on reading the next request, without answering it:
// the request goes again on a fresh connection, its body whole, also once the body has started.
// An idempotent request met by a kept connection that ends without answering it: over HTTP/1.1
// the upstream may have closed the connection before our request came, and over HTTP/2 its
// GOAWAY says the stream was never processed. Either way it goes again, with its body.
TEST_P(ClientTest, ARequestMetByAClosingConnectionGoesAgainWithItsBody) {
  std::atomic<int> connection_number{0};
  StubUpstream up(wire(), [&](StubConnection& conn, StubUpstream& stub) {
    const int number = connection_number++;
    SeenRequest r;
    while (conn.read_request(r)) {
      if (number == 0 && r.request_line().find("/v1/second") != std::string::npos) return;
      stub.record(r);
      conn.write(ok(std::to_string(r.body.size()) + ":" + r.body.substr(0, 3)));
    }
  });
  Client client(context_, parsed(up.url()), config());
  auto first = exchange(make_head("GET", "/api/v1/first"));
  start(client, *first);
  ASSERT_TRUE(run(*first));
  auto second = exchange(make_head("PUT", "/api/v1/second", {{"Content-Length", "70000"}}));
  second->set_body({std::string(30000, 'a'), std::string(40000, 'b')});
  start(client, *second);
  ASSERT_TRUE(run(*second));
  ASSERT_TRUE(second->head) << second->responded_body;
  EXPECT_EQ(second->body, "70000:aaa");
  ASSERT_EQ(up.seen().size(), 2u);
  EXPECT_EQ(up.seen()[1].body, std::string(30000, 'a') + std::string(40000, 'b'));
}

// A kept connection that ends, by a close or a reset, after the upstream read a request whole
// and before it answered: the upstream may have acted on the request, so only an idempotent one
// goes again (once, on a fresh connection); any other fails rather than act twice.
TEST_P(Http1ClientTest, ARequestTheUpstreamMayHaveProcessedGoesAgainOnlyIfIdempotent) {
  struct Case {
    const char* method;
    bool reset;
    std::size_t seen;  // times the upstream read the request
    unsigned status;
  };
  for (const Case c :
       {Case{"POST", false, 1, 500}, Case{"POST", true, 1, 500}, Case{"PATCH", false, 1, 500},
        Case{"PUT", false, 2, 200}, Case{"DELETE", true, 2, 200}, Case{"GET", true, 2, 200}}) {
    SCOPED_TRACE(std::string(c.method) + (c.reset ? ", reset" : ", closed"));
    std::atomic<int> connection_number{0};
    StubUpstream up(wire(), [&](StubConnection& conn, StubUpstream& stub) {
      const int number = connection_number++;
      SeenRequest r;
      while (conn.read_request(r)) {
        if (r.request_line().find("/v1/second") != std::string::npos) stub.record(r);
        if (number == 0 && r.request_line().find("/v1/second") != std::string::npos) {
          if (c.reset) conn.close_now();
          return;
        }
        conn.write(ok("done"));
      }
    });
    Client client(context_, parsed(up.url()), config());
    auto first = exchange(make_head("GET", "/api/v1/first"));
    start(client, *first);
    ASSERT_TRUE(run(*first));
    const bool body = std::string_view(c.method) != "GET";
    auto second = exchange(body ? make_head(c.method, "/api/v1/second", {{"Content-Length", "7"}})
                                : make_head(c.method, "/api/v1/second"));
    if (body) second->set_body({"payload"});
    start(client, *second);
    ASSERT_TRUE(run(*second));
    const unsigned status =
        second->head ? second->head->result_int() : second->responded_status.value_or(0);
    EXPECT_EQ(status, c.status) << second->responded_body;
    EXPECT_EQ(up.seen().size(), c.seen);
  }
}

// A browser that leaves while its forward waits for a place in the pool: its request never
// reaches the upstream, and its place goes to the next in line.
TEST_P(ClientTest, AForwardCancelledWhileWaitingIsNeverSent) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream& stub) {
    SeenRequest r;
    while (c.read_request(r)) {
      stub.record(r);
      std::this_thread::sleep_for(200ms);
      c.write(ok("done"));
    }
  });
  ClientConfig cfg = config();
  cfg.max_connections = 1;
  cfg.deadline = 3s;
  Client client(context_, parsed(up.url()), cfg);
  auto busy = exchange(make_head("GET", "/api/v1/busy"));
  auto gone = exchange(make_head("DELETE", "/api/v1/gone"));
  auto next = exchange(make_head("GET", "/api/v1/next"));
  start(client, *busy);
  start(client, *gone);
  start(client, *next);
  run_until(
      context_, [] { return false; }, 50ms);
  gone->cancel();
  gone.reset();
  ASSERT_TRUE(run(*busy));
  ASSERT_TRUE(run(*next));
  EXPECT_EQ(next->body, "done") << next->responded_body;
  const auto seen = up.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].request_line(), line("GET /v1/busy"));
  EXPECT_EQ(seen[1].request_line(), line("GET /v1/next"));
}

TEST_P(ClientTest, PathEscapeIsRefusedWithoutContactingTheUpstream) {
  StubUpstream up(wire(), replying([](const SeenRequest&) { return ok("x"); }));
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("GET", "/api/v1/../admin"));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_EQ(ex->responded_status, 400u);
  EXPECT_EQ(ex->responded_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(ex->responded_body.empty());
  // The loop runs meanwhile, so a connection begun in the background would show.
  EXPECT_FALSE(run_until(
      context_, [&] { return up.connections() > 0; }, 50ms));
  EXPECT_EQ(up.connections(), 0);
}

TEST_P(ClientTest, FailuresBeforeTheHeadAnswer500WithTheirText) {
  // A port that refuses: bind one, then close it.
  std::string refused;
  {
    StubUpstream gone(wire(), [](StubConnection&, StubUpstream&) {});
    refused = gone.url();
  }
  // What the browser is told, over HTTP/1.1 and over HTTP/2. A head that HTTP/2 cannot carry
  // (no colon, another version) has no row there: the stub's gateway would send a sound one.
  struct Case {
    std::string upstream;
    std::string http1;
    std::optional<std::string> h2;  // the same as over HTTP/1.1 when it says so
  };
  StubUpstream bad_header(wire(), answering("HTTP/1.1 200 OK\r\nbad header line\r\n\r\n"));
  StubUpstream bad_version(wire(), answering("HTTP/3.0 200 OK\r\n\r\n"));
  StubUpstream bad_status(wire(), answering("HTTP/1.1 050 Odd\r\nContent-Length: 0\r\n\r\n"));
  StubUpstream huge_head(
      wire(), answering("HTTP/1.1 200 OK\r\nX: " + std::string(200000, 'a') + "\r\n\r\n"));
  // Past the head limit, below Beast's limit of a field: refused before the fields see it.
  StubUpstream long_line(
      wire(), answering("HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n"));
  StubUpstream silent(wire(), [](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    if (c.read_request(r)) c.drain();  // silent until the client lets go
  });
  // Over HTTP/2 its GOAWAY says the stream was never processed: tried again, and refused.
  StubUpstream hangs_up(wire(), [](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    c.read_request(r);
  });
  StubUpstream resets(wire(), [](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    if (c.read_request(r)) c.close_now();
  });
  const std::string same = "same";
  const std::string scheme = wire() == Wire::Plain ? "http" : "https";
  const Case cases[] = {
      {refused, "Failed to connect to host: Connection refused (os error 111)", same},
      {scheme + "://nosuch.invalid/",
       "Failed to connect to host: Failed resolving hostname: ", same},
      {"ftp://127.0.0.1/", "Invalid URL: Unknown URL scheme", same},
      {bad_header.url(), "invalid Header provided", std::nullopt},
      {bad_version.url(), "invalid HTTP version specified", std::nullopt},
      {bad_status.url(), "invalid status provided",
       "the upstream's answer broke HTTP/2 and its stream was reset (PROTOCOL_ERROR)"},
      // HPACK takes no field beyond 64 KiB: the connection fails on it before the limit can.
      {huge_head.url(), "message head is too large",
       "the upstream broke HTTP/2 and the connection was closed (COMPRESSION_ERROR)"},
      {long_line.url(), "message head is too large", same},
      {silent.url(), "Timeout while waiting for response", same},
      {hangs_up.url(), "message is incomplete",
       "the upstream refused the HTTP/2 stream (REFUSED_STREAM)"},
      // Over HTTP/2 the reset may come before the upstream's preface has been read.
      {resets.url(), "I/O error: Connection reset by peer", same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream + " " + c.http1);
    if (h2() && !c.h2) continue;
    const std::string& expected = h2() && *c.h2 != same ? *c.h2 : c.http1;
    Client client(context_, parsed(c.upstream), config());
    auto ex = exchange(make_head("GET", "/api/v1/x"));
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    EXPECT_EQ(ex->responded_status, 500u);
    EXPECT_EQ(ex->responded_type, "text/plain; charset=utf-8");
    if (h2() && c.upstream == resets.url()) {
      EXPECT_THAT(ex->responded_body, HasSubstr(expected));
    } else {
      EXPECT_THAT(ex->responded_body, StartsWith(expected));
    }
    EXPECT_FALSE(ex->head);
  }
}

TEST_P(ClientTest, DeadlineCutsABodyThatTakesTooLong) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    if (!c.read_request(r)) return;
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    c.drain();  // silent until the client lets go
  });
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("GET", "/api/v1/slow"));
  const auto began = std::chrono::steady_clock::now();
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 750ms);
  ASSERT_TRUE(ex->head);
  EXPECT_EQ(ex->body, "first");
  EXPECT_EQ(ex->failed, "Response Payload IO timed out");
  EXPECT_FALSE(ex->finished);
}

TEST_P(ClientTest, BodyCutByTheUpstreamFailsTheStream) {
  StubUpstream up(wire(), answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"));
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("GET", "/api/v1/cut"));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_EQ(ex->body, "only this");
  ASSERT_TRUE(ex->failed);
  EXPECT_FALSE(ex->finished);
}

// Chunked framing that breaks after the head went out: the body so far, then the stream fails
// with what broke, also when a chunk's size line or the trailer section outgrows the read room.
TEST_P(Http1ClientTest, ABrokenChunkedBodyFailsTheStreamWithItsText) {
  const struct {
    const char* name;
    std::string rest;  // after a first chunk "abc"
    const char* failure;
  } cases[] = {
      {"a size that is not hex", "zz\r\nabc\r\n", "bad chunk"},
      {"a size line beyond the room", "5;" + std::string(70000, 'x'), "bad chunk"},
      {"a trailer section beyond the room", "0\r\nX-T: " + std::string(70000, 'v'), "bad chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream up(wire(), [&c](StubConnection& conn, StubUpstream&) {
      SeenRequest r;
      if (!conn.read_request(r)) return;
      conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n" + c.rest);
      conn.drain();  // silent until the relay lets go: only the room's bound ends the wait
    });
    Client client(context_, parsed(up.url()), config());
    auto ex = exchange(make_head("GET", "/api/v1/chunks"));
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    EXPECT_EQ(ex->body, "abc");
    EXPECT_EQ(ex->failed, c.failure);
    EXPECT_FALSE(ex->finished);
  }
}

TEST_P(ClientTest, BodilessAnswersAndHead) {
  StubUpstream up(wire(), replying([](const SeenRequest& r) -> std::string {
                    if (r.request_line().starts_with("HEAD")) {
                      return "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: x/y\r\n\r\n";
                    }
                    if (r.request_line().find("/v1/204") != std::string::npos) {
                      return "HTTP/1.1 204 No Content\r\n\r\n";
                    }
                    return "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n";
                  }));
  Client client(context_, parsed(up.url()), config());
  for (auto [method, target, status] :
       {std::tuple{"HEAD", "/api/v1/h", 200u}, std::tuple{"DELETE", "/api/v1/204", 204u},
        std::tuple{"GET", "/api/v1/304", 304u}}) {
    auto ex = exchange(make_head(method, target));
    start(client, *ex);
    ASSERT_TRUE(run(*ex)) << target;
    ASSERT_TRUE(ex->head) << target;
    EXPECT_EQ(ex->head->result_int(), status);
    EXPECT_EQ(ex->body, "");
    EXPECT_TRUE(ex->finished);
  }
  ASSERT_EQ(up.seen().size(), 3u);
  EXPECT_EQ(up.seen()[0].request_line(), line("HEAD /v1/h"));
  EXPECT_EQ(up.seen()[1].request_line(), line("DELETE /v1/204"));
}

TEST_P(ClientTest, FollowsRedirectsWithTheirRules) {
  StubUpstream other(wire(), replying([](const SeenRequest&) { return ok("elsewhere"); }));
  const std::string other_url = other.url("/v1/landing");
  StubUpstream up(
      wire(), replying([&](const SeenRequest& r) -> std::string {
        const std::string line = r.request_line();
        if (line.find(" /v1/302 ") != std::string::npos) {
          return "HTTP/1.1 302 Found\r\nLocation: v1/final?z=1\r\nContent-Length: 3\r\n\r\nabc";
        }
        if (line.find(" /v1/303 ") != std::string::npos) {
          return "HTTP/1.1 303 See Other\r\nLocation: /v1/final\r\nContent-Length: 0\r\n\r\n";
        }
        if (line.find(" /v1/307 ") != std::string::npos) {
          return "HTTP/1.1 307 Temporary\r\nLocation: /v1/final\r\nContent-Length: 0\r\n\r\n";
        }
        if (line.find(" /v1/away ") != std::string::npos) {
          return "HTTP/1.1 301 Moved\r\nLocation: " + other_url + "\r\nContent-Length: 0\r\n\r\n";
        }
        return ok("final " + line.substr(0, line.find(' ')) + " " + std::to_string(r.body.size()));
      }));
  Client client(context_, parsed(up.url()), config());
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> body;
    unsigned status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/api/v1/302", {}, 200, "final GET 0"},
      {"POST", "/api/v1/303", {"data"}, 200, "final GET 0"},
      {"PUT", "/api/v1/307", {}, 200, "final PUT 0"},
      // A body cannot be repeated: the 307 itself goes back.
      {"PUT", "/api/v1/307", {"data"}, 307, ""},
      {"GET", "/api/v1/away", {}, 200, "elsewhere"},
  };
  for (const Case& c : cases) {
    auto ex =
        exchange(make_head(c.method, c.target, {{"Cookie", "s=1"}, {"Authorization", "Bearer t"}}));
    if (!c.body.empty()) ex->set_body(c.body);
    start(client, *ex);
    ASSERT_TRUE(run(*ex)) << c.target;
    ASSERT_TRUE(ex->head) << c.target;
    EXPECT_EQ(ex->head->result_int(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(ex->body, c.answer) << c.method << " " << c.target;
  }
  auto seen = up.seen();
  EXPECT_EQ(seen[1].request_line(), line("GET /v1/final?z=1"));
  EXPECT_EQ(seen[1].header("cookie"), "s=1");
  ASSERT_EQ(other.seen().size(), 1u);
  EXPECT_TRUE(other.seen()[0].headers("cookie").empty());
  EXPECT_TRUE(other.seen()[0].headers("authorization").empty());
}

TEST_P(ClientTest, TheEleventhRedirectIsRelayed) {
  StubUpstream up(wire(), replying([](const SeenRequest& r) {
                    const std::string line = r.request_line();
                    const int n = std::stoi(line.substr(line.find("/v1/") + 4));
                    return "HTTP/1.1 302 Found\r\nLocation: /v1/" + std::to_string(n + 1) +
                           "\r\nContent-Length: 0\r\n\r\n";
                  }));
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("GET", "/api/v1/0"));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  ASSERT_TRUE(ex->head);
  EXPECT_EQ(ex->head->result_int(), 302u);
  EXPECT_THAT(field_values(*ex->head, "location"), ElementsAre("/v1/11"));
  EXPECT_EQ(up.seen().size(), 11u);
}

TEST_P(ClientTest, SlowBrowserGetsEveryByteInOrder) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += std::to_string(i) + ",";
  StubUpstream up(wire(), replying([&](const SeenRequest&) { return ok(big); }));
  ClientConfig c = config();
  c.deadline = 10s;
  Client client(context_, parsed(up.url()), c);
  auto ex = exchange(make_head("GET", "/api/v1/big"));
  ex->write_delay = 2ms;
  start(client, *ex);
  ASSERT_TRUE(run(*ex, 20s));
  EXPECT_TRUE(ex->finished);
  EXPECT_EQ(ex->body.size(), big.size());
  EXPECT_TRUE(ex->body == big);
  // Chunks were collected while the browser was busy, not one write per network read.
  EXPECT_LT(ex->writes, big.size() / 16384);
}

TEST_P(ClientTest, BrowserThatVanishesMidDownloadFreesTheForward) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream& stub) {
    SeenRequest r;
    while (c.read_request(r)) {
      stub.record(r);
      if (r.request_line().find("endless") != std::string::npos) {
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
        for (int i = 0; i < 2000; ++i) c.write(chunk);
        return;
      }
      c.write(ok("fine"));
    }
  });
  ClientConfig cfg = config();
  cfg.deadline = 3s;
  Client client(context_, parsed(up.url()), cfg);
  auto ex = exchange(make_head("GET", "/api/v1/endless"));
  ex->write_delay = 5ms;
  start(client, *ex);
  ASSERT_TRUE(run_until(context_, [&] { return ex->body.size() > 200'000; }));
  ex->cancel();
  ex.reset();
  auto next = exchange(make_head("GET", "/api/v1/next"));
  start(client, *next);
  ASSERT_TRUE(run(*next));
  EXPECT_EQ(next->body, "fine");
}

TEST_P(ClientTest, AnswerStreamsWhileTheBodyStillGoesUp) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream&) {
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      if (!c.read_more(seen)) return;
    }
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      c.write("5\r\nchunk\r\n");
      std::this_thread::sleep_for(20ms);
    }
    while (seen.find("\r\n0\r\n\r\n") == std::string::npos) {
      if (!c.read_more(seen)) return;
    }
    c.write("0\r\n\r\n");
  });
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("POST", "/api/v1/duplex"));
  ex->set_body_generator([](std::size_t n) { return n < 20 ? std::string(10000, 'd') : ""; });
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_TRUE(ex->finished);
  EXPECT_EQ(ex->body, "chunkchunkchunkchunkchunk");
  EXPECT_EQ(ex->body_bytes_read, 200000u);
}

// An upstream that writes its head apart and then the body with its end: the browser gets the
// body and the end in one write rather than a write and then the end.
TEST_P(ClientTest, TheLastBytesAndTheEndLeaveInOneWrite) {
  const struct {
    const char* name;
    const char* head;
    const char* rest;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "4\r\npong\r\n0\r\n\r\n"},
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", "pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream up(wire(), [&c](StubConnection& conn, StubUpstream&) {
      SeenRequest r;
      if (!conn.read_request(r)) return;
      conn.write(c.head);
      std::this_thread::sleep_for(50ms);
      conn.write(c.rest);
    });
    Client client(context_, parsed(up.url()), config());
    auto ex = exchange(make_head("GET", "/api/v1/ping"));
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    EXPECT_TRUE(ex->finished);
    EXPECT_EQ(ex->body, "pong");
    EXPECT_EQ(ex->writes, 0u) << "the body went apart from the end";
  }
}

TEST_P(ClientTest, EarlyAnswerEndsAnUploadInProgress) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream&) {
    std::string seen;
    while (seen.find("\r\n\r\n") == std::string::npos) {
      if (!c.read_more(seen)) return;
    }
    c.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied");
    // A lingering close: what still arrives is read and dropped, so no reset overtakes the answer.
    c.drain();
  });
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("POST", "/api/v1/early"));
  ex->set_body_generator([](std::size_t) { return std::string(10000, 'd'); });
  ex->write_delay = 1ms;
  start(client, *ex);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(*ex));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 700ms);
  ASSERT_TRUE(ex->head) << ex->responded_body;
  EXPECT_EQ(ex->head->result_int(), 401u);
  EXPECT_EQ(ex->body, "denied");
  EXPECT_TRUE(ex->finished);
}

TEST_P(ClientTest, BrowserBodyErrorBecomesTheAnswer) {
  StubUpstream up(wire(), replying([](const SeenRequest&) { return ok("x"); }));
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("POST", "/api/v1/in"));
  ex->set_body_generator([](std::size_t) { return std::string(1000, 'b'); });
  ex->set_body_error_after(3, std::make_error_code(std::errc::connection_reset));
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_EQ(ex->responded_body, std::make_error_code(std::errc::connection_reset).message());
}

TEST_P(ClientTest, EndlessUploadStopsAtTheDeadline) {
  StubUpstream up(wire(), replying([](const SeenRequest&) { return ok("never"); }));
  Client client(context_, parsed(up.url()), config());
  auto ex = exchange(make_head("POST", "/api/v1/in"));
  ex->set_body_generator([](std::size_t) { return std::string(65536, 'e'); });
  start(client, *ex);
  ASSERT_TRUE(run(*ex));
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_EQ(ex->responded_body, "Timeout while waiting for response");
  EXPECT_GT(ex->body_bytes_read, 1'000'000u);
}

TEST_P(ClientTest, ForwardsBeyondThePoolWaitWithinTheirDeadline) {
  StubUpstream up(wire(), [](StubConnection& c, StubUpstream&) {
    SeenRequest r;
    if (c.read_request(r)) c.drain();  // silent until the client lets go
  });
  ClientConfig cfg = config();
  cfg.max_connections = 3;
  cfg.deadline = 2s;
  Client client(context_, parsed(up.url()), cfg);
  std::vector<std::unique_ptr<FakeExchange>> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(exchange(make_head("GET", "/api/v1/slow")));
    start(client, *all.back());
  }
  // Before any deadline: three connections, the fourth forward queued.
  run_until(
      context_, [] { return false; }, 500ms);
  EXPECT_EQ(up.connections(), 3);
  ASSERT_TRUE(run_until(context_, [&] {
    for (auto& e : all) {
      if (!e->ended()) return false;
    }
    return true;
  }));
  for (auto& e : all) EXPECT_EQ(e->responded_body, "Timeout while waiting for response");
}

TEST_P(ClientTest, ForwardsBeyondTheIdlePoolAreFreedAfterABurst) {
  StubUpstream up(wire(),
                  replying([](const SeenRequest& r) { return ok(std::to_string(r.body.size())); }));
  ClientConfig cfg = config();
  cfg.idle_forwards = 3;
  cfg.shrink_period = 100ms;
  Client client(context_, parsed(up.url()), cfg);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<FakeExchange>> all;
    for (int i = 0; i < 20; ++i) {
      all.push_back(exchange(make_head("POST", "/api/v1/burst")));
      all.back()->set_body({"x"});
      start(client, *all.back());
    }
    EXPECT_EQ(client.forwards_in_use(), 20u);
    ASSERT_TRUE(run_until(context_, [&] {
      for (auto& e : all) {
        if (!e->ended()) return false;
      }
      return true;
    }));
    for (auto& e : all) EXPECT_EQ(e->body, "1") << e->responded_body;
    // The connection lets go of each listener when its exchange ends.
    all.clear();
    EXPECT_EQ(client.forwards_in_use(), 0u);
    EXPECT_GT(client.forwards_idle(), 3u);  // not freed at once: load may come back
    EXPECT_TRUE(run_until(
        context_, [&] { return client.forwards_idle() == 3; }, 2s));
  }
}

TEST_P(ClientTest, SteadyLoadKeepsItsForwards) {
  StubUpstream up(wire(), replying([](const SeenRequest&) { return ok("fine"); }));
  ClientConfig cfg = config();
  cfg.idle_forwards = 2;
  // Longer than a round of ten takes on a loaded machine in the sanitizer build over HTTP/2: a
  // period spent between two rounds would rightly free what lay idle through it.
  cfg.shrink_period = 150ms;
  Client client(context_, parsed(up.url()), cfg);
  // Ten exchanges at a time, again and again for several shrink periods: all ten stay pooled.
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::unique_ptr<FakeExchange>> all;
    for (int i = 0; i < 10; ++i) {
      all.push_back(exchange(make_head("GET", "/api/v1/steady")));
      start(client, *all.back());
    }
    ASSERT_TRUE(run_until(context_, [&] {
      for (auto& e : all) {
        if (!e->ended()) return false;
      }
      return true;
    }));
    all.clear();
    // A transfer may end a loop turn after its exchange; well within a shrink period.
    run_until(
        context_, [&] { return client.forwards_in_use() == 0; }, 30ms);
    EXPECT_EQ(client.forwards_in_use() + client.forwards_idle(), 10u);
  }
}

TEST_P(ClientTest, IdleUpstreamConnectionsCloseWhileTheWorkerIsQuiet) {
  std::atomic<int> closed{0};
  StubUpstream up(wire(), [&](StubConnection& c, StubUpstream& stub) {
    SeenRequest r;
    while (c.read_request(r)) {
      stub.record(r);
      c.write(ok("fine"));
    }
    ++closed;
  });
  ClientConfig cfg = config();
  cfg.max_idle = 1s;
  Client client(context_, parsed(up.url()), cfg);
  for (int round = 1; round <= 2; ++round) {
    auto ex = exchange(make_head("GET", "/api/v1/x"));
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    EXPECT_EQ(ex->body, "fine");
    // Nothing else happens on this loop: only the client's own timer can close the connection.
    EXPECT_FALSE(run_until(
        context_, [&] { return closed.load() == round; }, 600ms));
    EXPECT_TRUE(run_until(
        context_, [&] { return closed.load() == round; }, 2s))
        << round;
  }
  EXPECT_EQ(up.connections(), 2);
}

// A browser whose body comes in two parts, the second only when the test lets it go. Like the
// connection, it completes every step from the loop.
class TwoPartBody final : public http::Exchange {
 public:
  TwoPartBody(boost::asio::io_context& context, std::string first, std::string second)
      : context_(context),
        head_(make_head("POST", "/api/v1/stream")),
        parts_{std::move(first), std::move(second)} {}
  ~TwoPartBody() override { *alive_ = false; }

  void attach(std::unique_ptr<http::ExchangeListener> listener) { listener_ = std::move(listener); }
  void release_second() {
    released_ = true;
    if (held_) deliver(std::exchange(held_, std::nullopt).value());
  }

  bool ended = false;
  std::string body;

  boost::asio::io_context& context() override { return context_; }
  const http::RequestHead& request() const override { return head_; }
  std::optional<boost::asio::ip::address> peer() const override { return std::nullopt; }
  bool has_body() const override { return true; }
  void read_body(boost::asio::mutable_buffer into) override {
    if (next_ == 1 && !released_) {
      held_ = into;
      return;
    }
    deliver(into);
  }
  void start_response(unsigned, std::span<const http::HeadField>) override {}
  void write_body(boost::asio::const_buffer data) override {
    body.append(static_cast<const char*>(data.data()), data.size());
    complete();
  }
  void finish(boost::asio::const_buffer last) override {
    body.append(static_cast<const char*>(last.data()), last.size());
    ended = true;
    complete();
  }
  void fail(std::string_view) override { ended = true; }
  void respond(unsigned, std::string_view, std::string b) override {
    body = std::move(b);
    ended = true;
  }
  void note_error(std::string) override {}

 private:
  void deliver(boost::asio::mutable_buffer into) {
    std::size_t n = 0;
    if (next_ < 2) {
      const std::string& part = parts_[next_++];
      n = std::min(into.size(), part.size());
      std::memcpy(into.data(), part.data(), n);
    }
    boost::asio::post(context_, [this, alive = alive_, n] {
      if (*alive && listener_) listener_->on_body_read({}, n);
    });
  }
  void complete() {
    boost::asio::post(context_, [this, alive = alive_] {
      if (*alive && listener_) listener_->on_written({});
    });
  }

  boost::asio::io_context& context_;
  http::RequestHead head_;
  std::string parts_[2];
  std::size_t next_ = 0;
  bool released_ = false;
  std::optional<boost::asio::mutable_buffer> held_;
  std::unique_ptr<http::ExchangeListener> listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

TEST_P(ClientTest, BodyBytesGoUpstreamAsSoonAsTheyArrive) {
  std::atomic<bool> first_seen{false};
  StubUpstream up(wire(), [&](StubConnection& c, StubUpstream&) {
    std::string seen;
    while (seen.find("\r\n0\r\n\r\n") == std::string::npos) {
      if (!c.read_more(seen)) return;
      if (seen.find("first-part") != std::string::npos) first_seen = true;
    }
    // The stub closes after each answer; saying so keeps the next forward off this connection.
    c.write(ok(seen.find("second-part") != std::string::npos ? "both" : "one",
               "Connection: close\r\n"));
  });
  Client client(context_, parsed(up.url()), config());
  for (const std::size_t size : {std::size_t{10}, std::size_t{20000}}) {
    first_seen = false;
    TwoPartBody ex(context_, "first-part" + std::string(size - 10, '.'), "second-part");
    ex.attach(client.start(ex));
    EXPECT_TRUE(run_until(
        context_, [&] { return first_seen.load(); }, 700ms))
        << size;
    ex.release_second();
    ASSERT_TRUE(run_until(context_, [&] { return ex.ended; })) << size;
    EXPECT_EQ(ex.body, "both") << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, ClientTest,
                         ::testing::Values(Wire::Plain, Wire::TlsHttp1, Wire::TlsHttp2), wire_name);
INSTANTIATE_TEST_SUITE_P(Wires, Http1ClientTest, ::testing::Values(Wire::Plain, Wire::TlsHttp1),
                         wire_name);

// A handler of the engine that throws, as one whose allocation fails would: its transfer ends at
// once with the failure, rather than wait out a deadline with nothing left to move it on.
TEST_P(ClientTest, AHandlerThatThrowsFailsItsTransfer) {
  struct ThrowingSink final : UpstreamTransfer::Sink {
    std::optional<std::optional<Failure>> ended;
    bool on_upstream_head(const UpstreamHead&) override { throw std::bad_alloc(); }
    BodyTake on_upstream_body(std::string_view) override { return BodyTake::Taken; }
    UploadPull on_upload_wanted(std::span<char>) override { return {UploadPull::Kind::End, 0}; }
    void on_transfer_end(std::optional<Failure> failure) override { ended = std::move(failure); }
  };
  StubUpstream up(wire(), replying([](const SeenRequest&) { return ok("fine"); }));
  const std::string pem = test_keys().ca_pem();
  UpstreamPool pool(context_, PoolLimits{});
  TrustStore trust(pem);
  TlsContext tls(trust);
  H2Connections h2(pool, 2s, 2s);
  ThrowingSink sink;
  UpstreamTransfer transfer(pool, tls, h2, sink, 2s);
  UpstreamRequest request;
  request.host = request.authority = "localhost";
  request.port = up.port();
  request.method = "GET";
  request.target = "/v1/x";
  request.tls = wire() != Wire::Plain;
  transfer.start(request);
  EXPECT_TRUE(run_until(
      context_, [&] { return sink.ended.has_value(); }, 3s));
  ASSERT_TRUE(sink.ended && *sink.ended);
  EXPECT_THAT(failure_text(**sink.ended), HasSubstr("std::bad_alloc"));
  EXPECT_FALSE(transfer.active());
}

}  // namespace
}  // namespace tvcr::forward
