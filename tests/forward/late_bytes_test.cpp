// Bytes an HTTP/1.1 upstream writes after an answer's end that arrive late, once the next
// request may already be on its way: a body after HEAD, 204 or 304 written after the head, bytes
// past Content-Length. Read as the next request's answer they would hand every browser after it
// another browser's answer. A binary of its own: the warning is read back from standard error,
// and the process-wide logger is installed once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "../support/stderr_capture.hpp"
#include "fake_exchange.hpp"
#include "forward/client.hpp"
#include "log/log.hpp"
#include "stub_upstream.hpp"

namespace tvcr::forward {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using testing::make_head;
using testing::run_until;
using testing::SeenRequest;
using testing::StubConnection;
using testing::StubUpstream;
using testing::test_keys;
using testing::Wire;
using testing::wire_name;

// What a late lie looks like to the request that reads it: an answer of its own.
const std::string kEvil = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\nEVIL-from-secret-of-alice";

std::string ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string target_of(const SeenRequest& r) {
  const std::string line = r.request_line();
  const std::size_t from = line.find(' ') + 1;
  return line.substr(from, line.rfind(' ') - from);
}

// The upstream's own answer to a request names its target, so an answer that reaches another
// request shows.
std::string own_answer_body(std::string_view target) {
  return "resp-" + std::string(target);
}

// The upstream answers a request for /v1/first... with `answer`, and `after` `late` later, then
// closes when `close_after`; every other request with its own answer, `think` after reading it.
// Its small writes wait for our acknowledgement of the last (Nagle) unless `no_delay`.
struct Upstream {
  std::string answer;
  std::string after;
  std::chrono::milliseconds late{50};
  bool close_after = false;
  std::chrono::milliseconds think{0};
  bool no_delay = false;
};

StubUpstream::Script scripted(Upstream u) {
  return [u = std::move(u)](StubConnection& c, StubUpstream& stub) {
    if (u.no_delay) c.no_delay();
    SeenRequest r;
    while (c.read_request(r)) {
      stub.record(r);
      const std::string target = target_of(r);
      if (target.starts_with("/v1/first")) {
        c.write(u.answer);
        std::this_thread::sleep_for(u.late);
        c.write(u.after);
        if (u.close_after) return;
        continue;
      }
      std::this_thread::sleep_for(u.think);
      c.write(ok(own_answer_body(target)));
    }
  };
}

using tvcr::testing::StderrCapture;

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

class LateBytesTest : public ::testing::TestWithParam<Wire> {
 protected:
  ClientConfig config() {
    ClientConfig c;
    c.deadline = 5s;  // generous: a loaded machine under the sanitizers
    if (GetParam() != Wire::Plain) c.test_trust_pem = test_keys().ca_pem();
    return c;
  }
  std::unique_ptr<FakeExchange> exchange(std::string_view method, std::string_view target) {
    return std::make_unique<FakeExchange>(context_, make_head(method, target));
  }
  void start(Client& client, FakeExchange& ex) { ex.attach(client.start(ex)); }
  bool run(FakeExchange& ex) {
    return run_until(
        context_, [&] { return ex.ended(); }, 10s);
  }
  void pause(std::chrono::milliseconds period) {
    run_until(
        context_, [] { return false; }, period);
  }
  // One exchange for /api/v1/<name>: whether the browser got the upstream's answer to it.
  bool own_answer(Client& client, const std::string& name) {
    auto ex = exchange("GET", "/api/v1/" + name);
    start(client, *ex);
    if (!run(*ex)) return false;
    const bool own = ex->body == own_answer_body("/v1/" + name);
    if (!own) std::cout << "  " << name << " got: " << ex->body << ex->responded_body << "\n";
    return own;
  }
  // The answer to /api/v1/first, as its browser sees it.
  void first(Client& client, std::string_view method) {
    auto ex = exchange(method, "/api/v1/first");
    start(client, *ex);
    ASSERT_TRUE(run(*ex));
    ASSERT_TRUE(ex->head);
    EXPECT_TRUE(ex->finished);
  }

  boost::asio::io_context context_;
};

TEST_P(LateBytesTest, LateBytesReachNoOtherRequest) {
  const std::string head_only = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n";
  struct Case {
    const char* name;
    const char* method;
    Upstream upstream;
    // Bytes past a framed end can only be seen once they have come: the first browser after
    // them may read them as its answer.
    int most_wrong;
  };
  const Case cases[] = {
      {"a body 50 ms after the answer to HEAD", "HEAD", {.answer = head_only, .after = kEvil}, 0},
      {"a body 50 ms after 204",
       "GET",
       {.answer = "HTTP/1.1 204 No Content\r\n\r\n", .after = kEvil},
       0},
      {"a body 50 ms after 304",
       "GET",
       {.answer = "HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n", .after = kEvil},
       0},
      {"a body after the answer to HEAD, held by Nagle until acknowledged",
       "HEAD",
       {.answer = head_only, .after = kEvil, .late = 0ms},
       0},
      {"bytes past Content-Length 50 ms later",
       "GET",
       {.answer = ok("short"), .after = kEvil, .no_delay = true},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream up(GetParam(), scripted(c.upstream));
    Client client(context_, url::parse(up.url()).value(), config());
    // A connection that has carried a few exchanges, so that our side delays its
    // acknowledgements as it does under traffic (a new connection acknowledges at once).
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(own_answer(client, "warm" + std::to_string(i)));
    first(client, c.method);
    // Five fresh browsers, one every 20 ms, the first at once.
    int wrong = 0;
    for (int i = 0; i < 5; ++i) {
      if (!own_answer(client, "user" + std::to_string(i))) ++wrong;
      pause(20ms);
    }
    EXPECT_LE(wrong, c.most_wrong);
  }
}

// Browsers come faster than the upstream answers, so no kept connection is ever silent for
// long: a late body must not start answers shifting from one browser to the next.
TEST_P(LateBytesTest, ALateBodyUnderSteadyTrafficShiftsNoAnswer) {
  StubUpstream up(GetParam(), scripted({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n",
                                        .after = kEvil,
                                        .think = 50ms}));
  Client client(context_, url::parse(up.url()).value(), config());
  first(client, "HEAD");
  constexpr int kBrowsers = 40;
  std::vector<std::unique_ptr<FakeExchange>> all(kBrowsers);
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kBrowsers; ++i) {
    timers.push_back(std::make_unique<boost::asio::steady_timer>(context_, begin + i * 20ms));
    timers.back()->async_wait([&, i](const boost::system::error_code& ec) {
      if (ec) return;
      all[i] = exchange("GET", "/api/v1/user" + std::to_string(i));
      start(client, *all[i]);
    });
  }
  ASSERT_TRUE(run_until(
      context_,
      [&] {
        return std::all_of(all.begin(), all.end(),
                           [](const auto& ex) { return ex && ex->ended(); });
      },
      60s));
  int wrong = 0;
  for (int i = 0; i < kBrowsers; ++i) {
    if (all[i]->body == own_answer_body("/v1/user" + std::to_string(i))) continue;
    ++wrong;
    std::cout << "  user" << i << " got: " << all[i]->body << all[i]->responded_body << "\n";
  }
  EXPECT_LE(wrong, 1);
}

// A connection whose answer had no body is held back for its quiet period, and then reused as
// any other: ordinary HEAD, 204 and 304 traffic keeps its connections.
TEST_P(LateBytesTest, ABodilessAnswersConnectionIsReusedOnceQuiet) {
  struct Case {
    const char* method;
    const char* target;
  };
  for (const Case c : {Case{"HEAD", "/api/v1/first"}, Case{"DELETE", "/api/v1/first-204"},
                       Case{"GET", "/api/v1/first-304"}}) {
    SCOPED_TRACE(c.target);
    StubUpstream up(GetParam(), [](StubConnection& conn, StubUpstream& stub) {
      SeenRequest r;
      while (conn.read_request(r)) {
        stub.record(r);
        const std::string target = target_of(r);
        if (r.request_line().starts_with("HEAD")) {
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n");
        } else if (target.ends_with("204")) {
          conn.write("HTTP/1.1 204 No Content\r\n\r\n");
        } else if (target.ends_with("304")) {
          conn.write("HTTP/1.1 304 Not Modified\r\nETag: \"e\"\r\n\r\n");
        } else {
          conn.write(ok(own_answer_body(target)));
        }
      }
    });
    {
      Client client(context_, url::parse(up.url()).value(), config());
      auto bodiless = exchange(c.method, c.target);
      start(client, *bodiless);
      ASSERT_TRUE(run(*bodiless));
      EXPECT_TRUE(bodiless->finished);
      // Straight after: not on the quiet connection.
      EXPECT_TRUE(own_answer(client, "at-once"));
      EXPECT_EQ(up.connections(), 2);
      // Once the quiet period is over, both are kept and reused.
      EXPECT_TRUE(run_until(
          context_, [&] { return client.pool().idle() == 2; }, 5s));
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(own_answer(client, "later" + std::to_string(i)));
      EXPECT_EQ(up.connections(), 2);
    }
    // With one place only, the next browser waits for the quiet connection and gets it.
    ClientConfig one = config();
    one.max_connections = 1;
    Client client(context_, url::parse(up.url()).value(), one);
    auto bodiless = exchange(c.method, c.target);
    start(client, *bodiless);
    ASSERT_TRUE(run(*bodiless));
    EXPECT_TRUE(own_answer(client, "waiting"));
    EXPECT_EQ(up.connections(), 3);
  }
}

// After bytes nobody asked for, the origin's connections carry one exchange each for the
// quarantine, with one warning; its closing a kept connection, even with a 408 first, is
// normal and costs nothing.
TEST_P(LateBytesTest, AnOriginThatLiedGetsNoReuseForAWhile) {
  static const bool logging = [] {
    ::setenv("TAL_VESSA_LOG", "tal_vessa_console_runner::forward=warn", 1);
    log::init_logging(true);
    return true;
  }();
  ASSERT_TRUE(logging);
  struct Case {
    const char* name;
    const char* method;
    Upstream upstream;
    bool lie;
  };
  const Case cases[] = {
      {"a body after the answer to HEAD",
       "HEAD",
       {.answer = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n", .after = kEvil},
       true},
      {"bytes past Content-Length", "GET", {.answer = ok("short"), .after = kEvil}, true},
      {"a close", "GET", {.answer = ok("short"), .after = "", .close_after = true}, false},
      {"a 408, then a close",
       "GET",
       {.answer = ok("short"),
        .after = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n",
        .close_after = true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubUpstream up(GetParam(), scripted(c.upstream));
    ClientConfig cfg = config();
    cfg.lie_quarantine = 2s;
    StderrCapture capture;
    Client client(context_, url::parse(up.url()).value(), cfg);
    first(client, c.method);
    pause(300ms);  // whatever comes after the answer comes meanwhile
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(own_answer(client, "during" + std::to_string(i)));
    const int during = up.connections();
    EXPECT_EQ(during, c.lie ? 4 : 2);
    if (c.lie) {
      pause(2300ms);  // the quarantine is over
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(own_answer(client, "after" + std::to_string(i)));
      EXPECT_EQ(up.connections(), during + 1);
    }
    const std::string origin =
        (GetParam() == Wire::Plain ? "http://127.0.0.1:" : "https://localhost:") +
        std::to_string(up.port());
    const std::string text = capture.text();
    EXPECT_EQ(count_of(text, "sent bytes after the end of an answer"), c.lie ? 1u : 0u) << text;
    if (c.lie) {
      EXPECT_EQ(count_of(text, "upstream " + origin +
                                   " sent bytes after the end of an answer; its connections "
                                   "are not reused for 2 s"),
                1u)
          << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, LateBytesTest, ::testing::Values(Wire::Plain, Wire::TlsHttp1),
                         wire_name);

}  // namespace
}  // namespace tvcr::forward
