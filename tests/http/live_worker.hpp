/*
 * Runs HTTP over actual sockets inside the test process and records what the handler side saw.
 * LiveWorker opens a loopback listener and starts a worker; each connect() makes a client socket,
 * accepts its other end and hands that end to the worker. An API request then goes through
 * ScriptedApi, which builds a fresh Scenario and wraps it in a ScriptedListener that journals each
 * callback before passing it on. The Journal is shared by the worker's thread, which adds, and the
 * test thread, which waits and reads. The free functions at the end are the client side and the
 * checks on journal entries.
 */
#pragma once
// A real worker with real connections over loopback sockets, for tests that drive the
// connection the way browsers and handlers do. The application is scripted by the test: static
// requests get a fixed answer (or a file), API requests go to a Scenario that acts as handler.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "http/application.hpp"
#include "http/exchange.hpp"
#include "http/worker.hpp"

namespace tvcr::http::testing {

using namespace std::chrono_literals;

// What the handler side saw and did, in order, readable from the test thread.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Searches the whole history, so an event that came before the call counts too, and waiting
  // twice for the same text returns at once the second time. The text must match entirely: "start"
  // does not match "start /api/v1/x". Returns false when the time runs out.
  bool wait_for(const std::string& event, std::chrono::milliseconds limit = 5s) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e == event) return true;
      }
      return false;
    });
  }

 private:
  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
};

// The handler of one API request. Runs on the worker's thread.
class Scenario {
 public:
  virtual ~Scenario() = default;
  virtual void start(Exchange& ex) = 0;
  virtual void on_body_read(Exchange&, std::error_code, std::size_t) {}
  // Gets no error code: a failed write is journalled as "written:error", but the scenario is
  // called just as after a good one.
  virtual void on_written(Exchange&) {}
  virtual void on_cancelled(Exchange&) {}
  // True once the scenario has ended the exchange: no listener call may follow.
  bool ended = false;
  // Not owned. ScriptedApi::start sets it before the listener exists, and the listener uses it
  // without a null check, even in its destructor.
  Journal* journal = nullptr;
};

using ScenarioFactory = std::function<std::unique_ptr<Scenario>()>;

// Stands between the exchange and the scenario: each callback is first checked against `ended`,
// then journalled, then forwarded, so the journal shows the event before anything the scenario
// does in reply.
class ScriptedListener final : public ExchangeListener {
 public:
  ScriptedListener(Exchange& ex, std::unique_ptr<Scenario> scenario)
      : ex_(ex), scenario_(std::move(scenario)) {}
  // The body runs before the members are destroyed, so the scenario and its journal pointer are
  // still there to use.
  ~ScriptedListener() override { scenario_->journal->add("destroyed"); }

  void on_body_read(std::error_code ec, std::size_t n) override {
    check("body_read");
    // The error is tested first, because a failed read may also carry n == 0 and must not be taken
    // for the end of the body.
    scenario_->journal->add(ec ? "read:error" : n == 0 ? "read:end" : "read");
    scenario_->on_body_read(ex_, ec, n);
  }
  void on_written(std::error_code ec) override {
    check("written");
    scenario_->journal->add(ec ? "written:error" : "written");
    scenario_->on_written(ex_);
  }
  void on_cancelled() override {
    check("cancelled");
    scenario_->journal->add("cancelled");
    // Set before the scenario is told, so that any callback after the cancellation is journalled
    // as late.
    scenario_->ended = true;
    scenario_->on_cancelled(ex_);
  }
  Scenario& scenario() { return *scenario_; }

 private:
  // Adds an extra entry rather than failing on the worker's thread. A write callback after the end
  // leaves "LATE written" followed by the usual "written"; any_late finds the first on the test
  // thread.
  void check(const char* what) {
    if (scenario_->ended) scenario_->journal->add(std::string("LATE ") + what);
  }
  Exchange& ex_;
  std::unique_ptr<Scenario> scenario_;
};

class ScriptedApi final : public ApiHandler {
 public:
  ScriptedApi(ScenarioFactory make, Journal& journal) : make_(std::move(make)), journal_(journal) {}
  std::unique_ptr<ExchangeListener> start(Exchange& ex) override {
    // A new scenario for each request, so its buffers and counters never carry over to the next
    // one.
    auto scenario = make_();
    scenario->journal = &journal_;
    journal_.add("start " + std::string(ex.request().target()));
    auto listener = std::make_unique<ScriptedListener>(ex, std::move(scenario));
    // The scenario starts before the listener is returned, so it may read, write or even answer
    // while the caller does not yet have the listener.
    listener->scenario().start(ex);
    return listener;
  }

 private:
  ScenarioFactory make_;
  Journal& journal_;
};

class ScriptedApp final : public Application {
 public:
  ScriptedApp(ScenarioFactory make, Journal& journal, std::string file)
      : api_(std::move(make), journal), file_(std::move(file)) {}
  void serve_static(const RequestHead& request, spa::Reply& out) override {
    out.clear();
    out.status = 200;
    // The file is served only if the test gave a path; otherwise "/big" gets the fixed text like
    // any other target.
    if (request.target() == "/big" && !file_.empty()) {
      out.file = UniqueFd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
      out.offset = 0;
      // Seeking to the end returns the file's size, which becomes the length of the body.
      out.length = static_cast<std::uint64_t>(::lseek(out.file.get(), 0, SEEK_END));
      return;
    }
    out.fields = "Content-Type: text/plain\r\n";
    out.text_body = "static";
  }
  ApiHandler& api() override { return api_; }

 private:
  ScriptedApi api_;
  std::string file_;
};

// One worker thread and a loopback listener whose connections it adopts.
class LiveWorker {
 public:
  explicit LiveWorker(ScenarioFactory make, ConnectionLimits limits = {}, std::string file = {})
      : factory_([this, make = std::move(make), file = std::move(file)](auto&) {
          // Copies `make` and `file` on each call instead of moving them, so the factory can be
          // called again. The journal is passed by reference and so is common to all applications
          // built here.
          return std::unique_ptr<Application>(std::make_unique<ScriptedApp>(make, journal, file));
        }),
        worker_(0, factory_, limits) {
    listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one and getsockname reads it back below. Tests
    // running side by side thus do not compete for a fixed port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_.get(), 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    worker_.start();
  }
  ~LiveWorker() {
    // Stops and joins before any member is destroyed, as the worker's thread uses the factory's
    // results and the journal.
    worker_.stop_now();
    worker_.join();
  }

  // A client socket whose server side the worker now owns.
  UniqueFd connect(int rcvbuf = 0) {
    UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, because the receive buffer shapes the window offered in the
    // handshake. With the small send buffer below, a client that does not read soon holds up the
    // server's writes.
    if (rcvbuf > 0) ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Accepting after connect on the same thread works because the system completes the handshake
    // from the listen queue. The accepted end is non-blocking, while the client's end stays
    // blocking.
    const int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &rcvbuf, sizeof rcvbuf);
    worker_.adopt(UniqueFd(fd), 0x7f000001);
    return client;
  }

  Worker& worker() { return worker_; }
  // Looks every 10 ms for exactly n connections, so a count that only passes through n between two
  // looks can be missed.
  bool wait_connections(std::size_t n, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (worker_.connection_count() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Declared first and so destroyed last: listeners destroyed with the worker can still add
  // "destroyed".
  Journal journal;

 private:
  // Must stay above worker_, whose constructor takes it: members are initialised in the order of
  // declaration.
  AppFactory factory_;
  Worker worker_;
  UniqueFd listen_;
  std::uint16_t port_ = 0;
};

// Repeats until partial sends add up to the whole text. MSG_NOSIGNAL turns a closed peer into an
// error instead of a signal that would end the test process; on an error the rest is dropped
// silently.
inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Received {
  std::string text;
  bool closed = false;  // the server ended the connection (end of stream or reset)
};

// Reads until `done` holds for what came, the connection ends, or the time is up.
inline Received receive(int fd, const std::function<bool(const std::string&)>& done,
                        std::chrono::milliseconds limit = 5s) {
  Received r;
  // One deadline for the whole call: each poll gets only the time that is left, so a slow trickle
  // of bytes cannot extend it.
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  // Asked before the first read as well. Bytes that arrive in the same read after the match stay
  // in this result, and a later call will not see them.
  while (!done(r.text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or a poll error leaves `closed` false, so the caller can tell it from an ended
    // connection.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// The condition never holds, so this returns at the close or at the time limit; check `closed` to
// know which.
inline Received receive_until_close(int fd, std::chrono::milliseconds limit = 5s) {
  return receive(
      fd, [](const std::string&) { return false; }, limit);
}

inline std::function<bool(const std::string&)> contains(std::string what, std::size_t times = 1) {
  return [what = std::move(what), times](const std::string& text) {
    std::size_t found = 0;
    // Searches again one character after each hit, so overlapping hits count: "aa" is found twice
    // in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++found;
    }
    return found >= times;
  };
}

inline std::size_t count_of(const std::vector<std::string>& events, const std::string& event) {
  std::size_t n = 0;
  // Counts the event alone or followed by a space and details: "start" counts "start /api/v1/x",
  // but "read" does not count "read:end".
  for (const auto& e : events) n += e == event || e.starts_with(event + " ");
  return n;
}

inline bool any_late(const std::vector<std::string>& events) {
  for (const auto& e : events) {
    if (e.starts_with("LATE")) return true;
  }
  return false;
}

}  // namespace tvcr::http::testing
