// The exchange's contract, held by the real connection over real sockets: what a handler may
// call when, and that nothing reaches a listener once its exchange has ended.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <stdexcept>
#include <thread>

#include "live_worker.hpp"
#include "scenarios.hpp"

namespace tvcr::http::testing {
namespace {

namespace bh = boost::beast::http;

// One conversation with a client: the request goes out, then the optional upload, and then the
// client either vanishes or reads until expect_text or the close.
struct Case {
  const char* name;
  // A factory rather than an object, because each exchange needs a scenario of its own; the
  // pipelined case starts two on one connection.
  std::function<std::unique_ptr<Scenario>()> scenario;
  std::string request;      // sent at once
  std::size_t upload = 0;   // then this many more body bytes, from another thread
  bool vanish = false;      // the client closes after sending
  std::string expect_text;  // in what the client receives
  bool expect_close = false;
  std::vector<std::string> expect_events;  // each present at least once
  std::size_t times = 1;                   // expect_text occurs this often
};

// Builds the head only. The caller appends the body, sends it later or leaves it out, so the
// announced length and the bytes sent can differ on purpose.
std::string post(std::string_view target, std::size_t length) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(ExchangeContract, NoListenerCallAfterTheEndAndTheServerGoesOn) {
  const std::size_t big = 64 * 1024 * 1024;
  const Case cases[] = {
      {"early relayed answer during a large upload",
       make<EarlyRelayedAnswer>(),
       post("/api/v1/upload", big),
       big,
       false,
       "HTTP/1.1 401",
       true,
       {"written", "destroyed"}},
      {"early relayed answer during a small upload",
       make<EarlyRelayedAnswer>(),
       post("/api/v1/upload", 400'000) + std::string(400'000, 'u'),
       0,
       false,
       "HTTP/1.1 401",
       true,
       {"written", "destroyed"}},
      {"early respond during a large upload",
       make<EarlyRespond>(),
       post("/api/v1/upload", big),
       big,
       false,
       "HTTP/1.1 401 Unauthorized",
       true,
       {"destroyed"}},
      {"respond inside start",
       make<RespondInStart>(),
       post("/api/v1/x", 0),
       0,
       false,
       "HTTP/1.1 400 Bad Request",
       false,
       {"destroyed"}},
      {"fail in the middle of the body",
       make<FailMidBody>(),
       post("/api/v1/x", 0),
       0,
       false,
       "3\r\nabc\r\n",
       true,
       {"destroyed"}},
      {"last bytes given with the end",
       make<LastBytesWithTheEnd>(),
       post("/api/v1/x", 0),
       0,
       false,
       "\r\n\r\n4\r\ntail\r\n0\r\n\r\n",
       false,
       {"written", "destroyed"}},
      {"client vanishes mid-upload",
       make<ReadForever>(),
       post("/api/v1/x", 1'000'000) + "abc",
       0,
       true,
       "",
       true,
       {"read", "cancelled", "destroyed"}},
      {"pipelined request behind a streamed answer",
       make<ReadAllThenAnswer>(),
       post("/api/v1/a", 3) + "abc" + post("/api/v1/b", 0),
       0,
       false,
       "\r\n\r\n2\r\nok\r\n",
       false,
       {"start /api/v1/a", "start /api/v1/b"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new worker per case also means a new journal, so events of one case cannot satisfy the
    // next.
    LiveWorker live(c.scenario);
    {
      UniqueFd client = live.connect();
      send_all(client.get(), c.request);
      // Declared after client, so it is joined before the descriptor is closed. The shutdown at
      // the end of the scope makes a send that is still blocked return, without which the join
      // could hang.
      std::jthread uploader;
      if (c.upload > 0) {
        uploader = std::jthread([fd = client.get(), n = c.upload] {
          const std::string piece(256 * 1024, 'u');
          for (std::size_t sent = 0; sent < n; sent += piece.size()) {
            // A failed send is expected here: the server may answer early and close while the
            // upload is still running.
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
          }
        });
      }
      if (c.vanish) {
        // Leaving before the first read would test a different moment, and the case also expects
        // the read event.
        ASSERT_TRUE(live.journal.wait_for("read"));
        client.reset();
      } else {
        // A connection that stays open gives no end of stream to wait for, so there the expected
        // text itself ends the read.
        const auto got = c.expect_close
                             ? receive_until_close(client.get(), 10s)
                             : receive(client.get(), contains(c.expect_text, c.times), 10s);
        EXPECT_TRUE(contains(c.expect_text, c.times)(got.text)) << got.text;
        EXPECT_EQ(got.text.find("late"), std::string::npos) << "calls after the end change nothing";
        if (c.expect_close) {
          EXPECT_TRUE(got.closed);
        }
        ::shutdown(client.get(), SHUT_RDWR);
      }
    }
    // The client's descriptor is closed by now in every case, so a connection that was kept alive
    // has to end as well.
    EXPECT_TRUE(live.wait_connections(0)) << "the connection ended";
    for (const auto& e : c.expect_events) {
      EXPECT_TRUE(live.journal.wait_for(e, 2s)) << e;
    }
    const auto events = live.journal.events();

    EXPECT_FALSE(any_late(events)) << ::testing::PrintToString(events);
    // The pipelined case starts two exchanges on one connection, and each must release its own
    // listener.
    EXPECT_EQ(count_of(events, "start"), count_of(events, "destroyed"))
        << "every listener is released";

    // The same worker still serves.
    UniqueFd next = live.connect();
    // The path lies outside /api/v1/, so the static page answers and the case's scenario is not
    // involved.
    send_all(next.get(), "GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = receive(next.get(), contains("static"));
    EXPECT_NE(got.text.find("HTTP/1.1 200 OK"), std::string::npos);
  }
}

// A handler or listener that throws ends its own connection; the others are served on.
struct ThrowInStart : Scenario {
  void start(Exchange&) override { throw std::runtime_error("handler bug"); }
};
// Fails later than ThrowInStart: the head and one body byte have been written by then, so the
// client can no longer be given a different status.
struct ThrowWhenWritten : Scenario {
  void start(Exchange& ex) override {
    give_head(ex, 200);
    ex.write_body(boost::asio::buffer("x", 1));
  }
  void on_written(Exchange&) override { throw std::runtime_error("listener bug"); }
};

TEST(ExchangeContract, AThrowingHandlerEndsOnlyItsConnection) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Scenario>()> scenario;
  } cases[] = {{"start throws", make<ThrowInStart>()},
               {"listener throws", make<ThrowWhenWritten>()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWorker live(c.scenario);
    // Connected before the failure and used only after it, so its answer shows that the exception
    // reached neither the worker nor another connection.
    UniqueFd idle = live.connect();  // a bystander, kept open throughout
    UniqueFd client = live.connect();
    send_all(client.get(), "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = receive_until_close(client.get(), 5s);
    EXPECT_TRUE(got.closed);
    // This is the last chunk of a chunked body. Leaving it out is how the client can tell that the
    // answer was cut short.
    EXPECT_EQ(got.text.find("\r\n0\r\n\r\n"), std::string::npos) << "no complete answer";
    send_all(idle.get(), "GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto served = receive(idle.get(), contains("static"));
    EXPECT_NE(served.text.find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(live.journal.wait_for("destroyed", 2s));
  }
}

// A browser that leaves while its exchange waits for the upstream ends the exchange at once,
// not at a deadline: a request not yet sent upstream is never sent, one already sent is cancelled.
// A pipelined request behind it is no reason to end it.
TEST(ExchangeContract, ABrowserThatLeavesEndsTheAwaitedExchange) {
  // The cases differ in where the request body is when the client leaves: absent, unread, never
  // sent, or read to its end. The server has to notice the departure in each of these states, even
  // with unread bytes in front of the end of stream.
  const struct {
    const char* name;
    std::function<std::unique_ptr<Scenario>()> scenario;
    std::string request;
    std::string later;  // sent 200 ms after the request, in a write of its own
    int how;            // 0: close, 1: half close, 2: stay
  } cases[] = {
      {"no body, closed", make<AwaitAnswer>(), "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n", "", 0},
      {"body not yet read, closed", make<AwaitAnswer>(), post("/api/v1/x", 10) + "0123456789", "",
       0},
      {"body announced but not sent, closed", make<AwaitAnswer>(), post("/api/v1/x", 10), "", 0},
      {"body not read, sent apart, closed", make<AwaitAnswer>(), post("/api/v1/x", 10),
       "0123456789", 0},
      {"body read to its end, sent apart, closed", make<ReadAllThenAwait>(), post("/api/v1/x", 10),
       "0123456789", 0},
      {"no body, half closed", make<AwaitAnswer>(), "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n", "",
       1},
      {"a pipelined request behind it", make<AwaitAnswer>(),
       post("/api/v1/x", 0) + post("/api/v1/y", 0), "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWorker live(c.scenario);
    UniqueFd client = live.connect();
    send_all(client.get(), c.request);
    // The exchange must be under way before the client leaves, otherwise there would be nothing to
    // cancel.
    ASSERT_TRUE(live.journal.wait_for("start /api/v1/x"));
    // The first pause makes the body arrive apart from the head, when the exchange is already
    // waiting. The second lets the body arrive before the close, so that the two are not seen
    // together.
    if (!c.later.empty()) {
      std::this_thread::sleep_for(200ms);
      send_all(client.get(), c.later);
      std::this_thread::sleep_for(200ms);
    }
    if (c.how == 0) client.reset();
    // A half close still lets the client receive, but it counts as leaving just like a full one.
    if (c.how == 1) ::shutdown(client.get(), SHUT_WR);
    // For the client that stays, the wait has to run its full second without a cancel; the others
    // must be cancelled within it.
    const bool cancelled = live.journal.wait_for("cancelled", 1s);
    EXPECT_EQ(cancelled, c.how != 2);
    // The client is still connected and its exchange still waits, so neither destruction nor an
    // empty connection count can be expected yet.
    if (c.how == 2) continue;
    EXPECT_TRUE(live.journal.wait_for("destroyed", 2s));
    EXPECT_TRUE(live.wait_connections(0));
  }
}

// What of the upstream's head reaches the browser: end-to-end fields pass, the framing and the
// connection's own fields are the connection's, and the upstream's Date is the one relayed (the
// server's own only when there is none).
TEST(ExchangeContract, RelayedHead) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct HeadScenario : Scenario {
    Fields fields;
    void start(Exchange& ex) override {
      // Built from fields, which belongs to the scenario and so outlives this call.
      std::vector<HeadField> views;
      for (const auto& [name, value] : fields) views.push_back({name, value});
      ex.start_response(200, views);
      // Finishing without a body keeps the answer to its head, the part under test.
      ex.finish();
    }
    void on_written(Exchange&) override { ended = true; }
  };
  // Most patterns begin with a line break and so match a field name only at the start of a line.
  // "Connection: close" and "gzip" have none, so they must not occur anywhere in the head.
  const struct {
    const char* name;
    Fields upstream;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"upstream Date relayed, ours left out",
       {{"Date", "Tue, 15 Nov 1994 08:12:31 GMT"}, {"Content-Length", "0"}},
       {"\r\nDate: Tue, 15 Nov 1994 08:12:31 GMT\r\n"},
       {}},
      {"no upstream Date: ours", {{"Content-Length", "0"}}, {"\r\nDate: "}, {}},
      {"end-to-end fields pass, Keep-Alive included",
       {{"Keep-Alive", "timeout=3"}, {"X-Kept", "yes"}, {"Content-Length", "0"}},
       {"\r\nKeep-Alive: timeout=3\r\n", "\r\nX-Kept: yes\r\n"},
       {}},
      {"connection and framing fields are the connection's own",
       {{"Connection", "close"}, {"Transfer-Encoding", "gzip, chunked"}},
       {"\r\nTransfer-Encoding: chunked\r\n"},
       {"Connection: close", "gzip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda refers to the loop's case, which is valid because the worker does not outlive the
    // iteration.
    LiveWorker live([&] {
      auto s = std::make_unique<HeadScenario>();
      s->fields = c.upstream;
      return s;
    });
    UniqueFd client = live.connect();
    send_all(client.get(), "GET /api/v1/x HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto got = receive(client.get(), contains("\r\n\r\n"));
    // The extra 2 keeps the line break that ends the last field. Without it a pattern such as
    // "\r\nX-Kept: yes\r\n" would fail whenever that field came last.
    const std::string head = got.text.substr(0, got.text.find("\r\n\r\n") + 2);
    // The present list would not notice a second Date, so the fields are counted: exactly one,
    // whether the upstream sent it or the server added it.
    std::size_t dates = 0;
    for (auto at = head.find("\r\nDate: "); at != std::string::npos;
         at = head.find("\r\nDate: ", at + 1)) {
      ++dates;
    }
    EXPECT_EQ(dates, 1u) << head;
    for (const auto& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << head;
    for (const auto& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a << head;
  }
}

}  // namespace
}  // namespace tvcr::http::testing
