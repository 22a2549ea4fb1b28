// Every state of a connection ends: hostile peers on real sockets against short limits.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/buffer.hpp>
#include <filesystem>

#include "live_worker.hpp"

namespace tvcr::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The tests' upper bounds of 2 s and 3 s sit well above these deadlines, so a slow machine passes
// while a missing deadline still fails.
ConnectionLimits short_limits() {
  ConnectionLimits limits;
  limits.head = 400ms;
  limits.linger = 200ms;
  limits.send = 300ms;
  limits.discard_bytes = 64 * 1024;
  return limits;
}

// A temporary file that lasts as long as the object. Declare it before the worker that serves its
// path, so that the worker is destroyed first.
class BigFile {
 public:
  explicit BigFile(std::size_t size) {
    // mkstemp replaces the X's in place, so the name must be a writable array and is copied to
    // path_ only after the call.
    char name[] = "/tmp/tvcr-big-XXXXXX";
    const int fd = ::mkstemp(name);
    path_ = name;
    const std::string block(1 << 20, 'f');
    // Progress is counted in whole 1 MiB blocks: 2 << 20 takes two writes, and a size between two
    // multiples is rounded up.
    for (std::size_t done = 0; done < size; done += block.size()) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    ::close(fd);
  }
  ~BigFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An endless relayed answer.
struct EndlessStream : Scenario {
  // A member, not a local, because an asio buffer only refers to the bytes and they must outlive
  // the pending write.
  std::string chunk = std::string(64 * 1024, 's');
  void start(Exchange& ex) override {
    ex.start_response(200, {});
    ex.write_body(boost::asio::buffer(chunk));
  }
  // Each completed write starts the next, so one chunk is under way at a time and the answer never
  // reaches a finish().
  void on_written(Exchange& ex) override { ex.write_body(boost::asio::buffer(chunk)); }
};

// Answers without reading the request body, which leaves whatever the client still sends for the
// connection to deal with.
struct NoApi : Scenario {
  void start(Exchange& ex) override { ex.respond(404, "text/plain", "none"); }
};

// The answers, 32 MiB or endless, are far larger than what socket buffers take in, so sending must
// stall once the client does not read. Only the 300 ms send deadline can then end the connection
// in time.
TEST(ConnectionLimits, StalledReadersAreCutOffBySendDeadline) {
  const BigFile file(32 << 20);
  const struct {
    const char* name;
    std::string request;
    ScenarioFactory scenario;
  } cases[] = {
      {"static file", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
       [] { return std::make_unique<NoApi>(); }},
      {"relayed stream", "GET /api/v1/stream HTTP/1.1\r\nHost: x\r\n\r\n",
       [] { return std::make_unique<EndlessStream>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWorker live(c.scenario, short_limits(), file.path());
    UniqueFd client = live.connect(16 * 1024);
    send_all(client.get(), c.request);
    const auto start = Clock::now();
    // Never reads.
    EXPECT_TRUE(live.wait_connections(0, 5s));
    EXPECT_LT(Clock::now() - start, 3s);
    if (std::string(c.name) == "relayed stream") {
      // The relayed stream has a listener, which must hear of the cut and then be released.
      EXPECT_TRUE(live.journal.wait_for("cancelled", 1s));
      EXPECT_TRUE(live.journal.wait_for("destroyed", 1s));
    }
  }
}

// The send deadline must bound a lack of progress, not the whole transfer. At most 32 KiB are read
// every 10 ms, so 2 MiB need at least 64 rounds or 640 ms, more than twice the 300 ms deadline.
TEST(ConnectionLimits, SlowButSteadyReaderGetsAll) {
  const std::size_t size = 2 << 20;
  const BigFile file(size);
  LiveWorker live([] { return std::make_unique<NoApi>(); }, short_limits(), file.path());
  UniqueFd client = live.connect(16 * 1024);
  // With Connection: close the end of the answer shows as recv returning 0, which ends the loop
  // below.
  send_all(client.get(), "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::size_t got = 0;
  char buf[32 * 1024];
  const auto start = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(10ms);
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  EXPECT_GT(Clock::now() - start, 300ms) << "slower than one send deadline in all";
  // Strictly greater, since the response head is counted along with the body.
  EXPECT_GT(got, size);
}

// A body of 1000 bytes at one byte per 100 ms would take 100 s, so the time limit has to end it;
// the 100 MB bodies run into the 64 KiB byte limit.
TEST(ConnectionLimits, UnwantedRequestBodyIsBoundedInTimeAndBytes) {
  const struct {
    const char* name;
    std::string head;
    std::chrono::milliseconds pause;  // between the body's pieces
    std::size_t piece;
  } cases[] = {
      {"trickled body to a static path",
       "POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 100ms, 1},
      {"oversized body to a static path",
       "POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 0ms, 64 * 1024},
      {"oversized body after an early API answer",
       "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n", 0ms, 64 * 1024},
      {"trickled body after an early API answer",
       "POST /api/v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 100ms, 1},
      // A chunk size line, or a chunk extension, that outgrows the read room.
      {"endless chunk size line to a static path",
       "GET /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1", 0ms, 1024},
      {"endless chunk extension to a static path",
       "GET /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;name=", 0ms, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveWorker live([] { return std::make_unique<NoApi>(); }, short_limits());
    UniqueFd client = live.connect();
    send_all(client.get(), c.head);
    std::atomic<bool> stop{false};
    std::jthread sender([&, fd = client.get()] {
      // The letter b is also a hex digit, so in the chunk size case the line goes on as 1bbb and
      // so forth without reaching its line end.
      const std::string piece(c.piece, 'b');
      const auto until = Clock::now() + 5s;
      while (!stop && Clock::now() < until) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. MSG_DONTWAIT keeps a full socket buffer from blocking
        // the thread, which could then not see stop.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
            errno != EAGAIN) {
          return;
        }
        // A pause of 0 still sleeps 1 ms, so the thread does not spin while the buffer is full.
        std::this_thread::sleep_for(c.pause.count() > 0 ? c.pause : 1ms);
      }
    });
    const auto start = Clock::now();
    EXPECT_TRUE(live.wait_connections(0, 4s));
    EXPECT_LT(Clock::now() - start, 2s);
    // The answer is read only after the server has let go of the connection, so it must have
    // survived a close with body bytes still arriving.
    const auto got = receive_until_close(client.get(), 1s);
    stop = true;
    EXPECT_NE(got.text.find("Connection: close"), std::string::npos) << got.text;
  }
}

TEST(ConnectionLimits, DrainDoesNotWaitForAStalledPeerPastTheSendDeadline) {
  const BigFile file(32 << 20);
  LiveWorker live([] { return std::make_unique<NoApi>(); }, short_limits(), file.path());
  UniqueFd client = live.connect(16 * 1024);
  send_all(client.get(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // Gives the worker time to start sending and get stuck before the drain begins.
  std::this_thread::sleep_for(100ms);
  live.worker().drain();
  const auto start = Clock::now();
  while (!live.worker().finished() && Clock::now() - start < 5s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(live.worker().finished());
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
}  // namespace tvcr::http::testing
