#pragma once
// Handlers that drive an exchange the way the forwarder may, early answers and failures
// included, shared by the contract tests of the real connection and of its test double.
#include <boost/asio/buffer.hpp>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "live_worker.hpp"

namespace tvcr::http::testing {

// A relayed head: the status and the upstream's fields (which outlive the call here).
inline void give_head(Exchange& ex, unsigned status, std::initializer_list<HeadField> fields = {}) {
  ex.start_response(status, std::span(fields.begin(), fields.size()));
}

// Reads the body to its end, then answers 200 "ok" as a stream.
struct ReadAllThenAnswer : Scenario {
  char buf[4096];
  int step = 0;
  void start(Exchange& ex) override { ex.read_body(boost::asio::buffer(buf)); }
  void on_body_read(Exchange& ex, std::error_code ec, std::size_t n) override {
    if (ec) return;
    if (n > 0) return ex.read_body(boost::asio::buffer(buf));
    give_head(ex, 200);
    ex.write_body(boost::asio::buffer("ok", 2));
  }
  void on_written(Exchange& ex) override {
    if (step++ == 0) {
      ex.finish();
    } else {
      ended = true;
    }
  }
};

// The upstream refuses at once: answers while the browser is still uploading, keeps reading
// the body meanwhile, so that body reads are queued around the end of the exchange. Then pokes
// the exchange after its end, which must change nothing.
struct EarlyRelayedAnswer : Scenario {
  char buf[65536];
  bool answered = false;
  void start(Exchange& ex) override { ex.read_body(boost::asio::buffer(buf)); }
  void on_body_read(Exchange& ex, std::error_code, std::size_t) override {
    if (!answered) {
      answered = true;
      give_head(ex, 401, {{"Content-Length", "0"}});
      ex.read_body(boost::asio::buffer(buf));
      return ex.finish();
    }
    ex.read_body(boost::asio::buffer(buf));
  }
  void on_written(Exchange& ex) override {
    ended = true;
    ex.read_body(boost::asio::buffer(buf));
    ex.write_body(boost::asio::buffer("late", 4));
    ex.finish();
    ex.fail("late");
    ex.respond(500, "text/plain", "late");
  }
};

// The handler's own failure answer while the body is uploading (respond is final at once).
struct EarlyRespond : Scenario {
  char buf[65536];
  void start(Exchange& ex) override { ex.read_body(boost::asio::buffer(buf)); }
  void on_body_read(Exchange& ex, std::error_code, std::size_t) override {
    ex.read_body(boost::asio::buffer(buf));  // a read pending when the answer comes
    ex.respond(401, "text/plain", "no");
    ended = true;
    ex.read_body(boost::asio::buffer(buf));
    give_head(ex, 200);
  }
};

// Answered from inside start, before the connection even holds the listener.
struct RespondInStart : Scenario {
  void start(Exchange& ex) override {
    ex.respond(400, "text/plain", "bad");
    ended = true;
  }
};

// Streams a head and a chunk, then breaks off in the middle of the body.
struct FailMidBody : Scenario {
  void start(Exchange& ex) override {
    give_head(ex, 200);
    ex.write_body(boost::asio::buffer("abc", 3));
  }
  void on_written(Exchange& ex) override {
    ex.fail("upstream broke");
    ended = true;
    ex.finish();
  }
};

// A streamed answer whose last bytes leave together with its end.
struct LastBytesWithTheEnd : Scenario {
  void start(Exchange& ex) override {
    give_head(ex, 200);
    ex.finish(boost::asio::buffer("tail", 4));
  }
  void on_written(Exchange&) override { ended = true; }
};

// Keeps reading the body; the browser goes away in the middle of it.
struct ReadForever : Scenario {
  char buf[4096];
  void start(Exchange& ex) override { ex.read_body(boost::asio::buffer(buf)); }
  void on_body_read(Exchange& ex, std::error_code ec, std::size_t n) override {
    if (!ec && n > 0) ex.read_body(boost::asio::buffer(buf));
  }
};

// Waits for an upstream that never answers: reads none of the body, writes nothing.
struct AwaitAnswer : Scenario {
  void start(Exchange&) override {}
};

// Reads the body to its end, then waits for an upstream that never answers.
struct ReadAllThenAwait : Scenario {
  char buf[4096];
  void start(Exchange& ex) override { ex.read_body(boost::asio::buffer(buf)); }
  void on_body_read(Exchange& ex, std::error_code ec, std::size_t n) override {
    if (!ec && n > 0) ex.read_body(boost::asio::buffer(buf));
  }
};

template <class T>
inline std::function<std::unique_ptr<Scenario>()> make() {
  return [] { return std::make_unique<T>(); };
}

}  // namespace tvcr::http::testing
