// The client against raw HTTP/2 upstreams over TLS that end a connection under a request, refuse
// it, break the protocol, starve the flow-control window or answer before the upload is over:
// how many times each request reaches the upstream, and what the browser gets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_exchange.hpp"
#include "forward/client.hpp"
#include "raw_h2.hpp"
#include "test_keys.hpp"

namespace tvcr::forward {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using testing::h2_frame;
using testing::make_head;
using testing::RawFrame;
using testing::read_frames;
using testing::run_until;
using testing::ServerSsl;
using testing::test_keys;
using testing::TlsStubServer;
using testing::u32;
using testing::Wire;

constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4,
                       kPushPromise = 0x5, kGoaway = 0x7, kWindowUpdate = 0x8;
constexpr std::uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
constexpr std::uint32_t kNoError = 0x0, kInternalError = 0x2, kRefusedStream = 0x7;

// HPACK: ":status: 200" from the static table, and ":status: 401" as a literal on its name.
const std::string kStatus200 = "\x88";
const std::string kStatus401 = std::string("\x08\x03", 2) + "401";

// What the upstream does once a request has come whole (or, for EarlyAnswer, once its HEADERS
// have come).
enum class Act {
  Answer,             // 200, no body
  EarlyAnswer,        // 401 with END_STREAM on the request's HEADERS; the upload is read on
  Fin,                // the connection ends with a FIN, without an answer
  Reset,              // the connection ends with a TCP reset
  GoawayProcessed,    // GOAWAY naming this stream (INTERNAL_ERROR): it was processed
  GoawayUnprocessed,  // GOAWAY naming the stream before it (NO_ERROR): it was not
  Refuse,             // RST_STREAM with REFUSED_STREAM; the connection stays
  PushPromise,        // a PUSH_PROMISE, though the client turned push off
  DataBeforeHeaders,  // DATA on the stream before any HEADERS
  AnswerUnopened,     // an answer on a stream the client never opened
  WindowOverflow,     // a WINDOW_UPDATE that takes the connection's window past 2^31-1
  BadTableSize,       // an HPACK table size update above what the client allows
};

// A raw HTTP/2 upstream on loopback: the first `hostile` requests get `act`, later ones 200.
// Each connection is served on a thread of its own, joined when the upstream goes.
class RawH2Upstream {
 public:
  struct Options {
    Act act = Act::Answer;
    int hostile = INT_MAX;
    std::string settings;  // our SETTINGS payload
    bool credit = true;    // WINDOW_UPDATEs give back every DATA byte read
  };

  explicit RawH2Upstream(Options options)
      : options_(std::move(options)), server_([this](int fd, int) { serve(fd); }) {}

  std::string url() const { return "https://localhost:" + std::to_string(server_.port()) + "/"; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  std::vector<std::uint32_t> resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }

 private:
  struct Connection {
    int fd;
    SSL* ssl;
    bool hostile = false;  // the request under way gets `act`
    void send(const std::string& bytes) const {
      SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    }
  };

  void serve(int fd) {
    ++connections_;
    timeval patience{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ServerSsl ssl(SSL_new(server_.ctx()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) == 1) {
      Connection c{fd, ssl.get()};
      c.send(h2_frame(kSettings, 0, 0, options_.settings));
      // Until the client leaves or an act ends the connection.
      read_frames(c.ssl, [&](const RawFrame& f) {
        return !server_.stopping() && on_frame(c, f.type, f.flags, f.stream, f.payload);
      });
    }
    ::close(fd);
  }

  // False once the connection is to end.
  bool on_frame(Connection& c, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                const std::string& payload) {
    if (type == kSettings && (flags & kAck) == 0) c.send(h2_frame(kSettings, kAck, 0, ""));
    if (type == kRstStream && payload.size() == 4) {
      std::lock_guard lock(mutex_);
      resets_.push_back(static_cast<std::uint32_t>(
          (std::uint8_t(payload[0]) << 24) | (std::uint8_t(payload[1]) << 16) |
          (std::uint8_t(payload[2]) << 8) | std::uint8_t(payload[3])));
    }
    if (type == kHeaders) {
      const int number = requests_++;
      c.hostile = number < options_.hostile;
      if (c.hostile && options_.act == Act::EarlyAnswer) {
        c.send(h2_frame(kHeaders, kEndStream | kEndHeaders, stream, kStatus401));
      }
    }
    if (type == kData && options_.credit && !payload.empty()) {
      c.send(h2_frame(kWindowUpdate, 0, 0, u32(static_cast<std::uint32_t>(payload.size()))));
      c.send(h2_frame(kWindowUpdate, 0, stream, u32(static_cast<std::uint32_t>(payload.size()))));
    }
    const bool request_ended = (type == kHeaders || type == kData) && (flags & kEndStream) != 0;
    if (!request_ended) return true;
    return complete(c, stream, c.hostile ? options_.act : Act::Answer);
  }

  // Ends the connection after a GOAWAY as a server should: what the client still sends is read
  // until it closes, so that no reset overtakes the GOAWAY and the kernel does not drop it unread.
  static bool close_lingering(const Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    char buf[4096];
    while (SSL_read(c.ssl, buf, sizeof buf) > 0) {
    }
    return false;
  }

  bool complete(const Connection& c, std::uint32_t stream, Act act) {
    switch (act) {
      case Act::Answer:
        c.send(h2_frame(kHeaders, kEndStream | kEndHeaders, stream, kStatus200));
        return true;
      case Act::EarlyAnswer:
        return true;  // answered when the request began
      case Act::Fin:
        return false;
      case Act::Reset: {
        const linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        return false;
      }
      case Act::GoawayProcessed:
        c.send(h2_frame(kGoaway, 0, 0, u32(stream) + u32(kInternalError)));
        return close_lingering(c);
      case Act::GoawayUnprocessed:
        c.send(h2_frame(kGoaway, 0, 0, u32(stream - 2 > stream ? 0 : stream - 2) + u32(kNoError)));
        return close_lingering(c);
      case Act::Refuse:
        c.send(h2_frame(kRstStream, 0, stream, u32(kRefusedStream)));
        return true;
      case Act::PushPromise:
        c.send(h2_frame(kPushPromise, kEndHeaders, stream, u32(2) + "\x82"));
        return true;
      case Act::DataBeforeHeaders:
        c.send(h2_frame(kData, 0, stream, "early"));
        return true;
      case Act::AnswerUnopened:
        c.send(h2_frame(kHeaders, kEndStream | kEndHeaders, stream + 2, kStatus200));
        return true;
      case Act::WindowOverflow:
        c.send(h2_frame(kWindowUpdate, 0, 0, u32(0x7fffffff)));
        return true;
      case Act::BadTableSize:
        c.send(h2_frame(kHeaders, kEndStream | kEndHeaders, stream, "\x3f\xe1\x3f" + kStatus200));
        return true;
    }
    return false;
  }

  const Options options_;
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::uint32_t> resets_;
  TlsStubServer server_;  // last: it stops, joining every connection, before the rest goes
};

RawH2Upstream::Options acting(Act act, int hostile = INT_MAX) {
  RawH2Upstream::Options options;
  options.act = act;
  options.hostile = hostile;
  return options;
}

// An answer the upstream gives at once reaches the browser within this, even on a loaded machine
// under the sanitizers.
constexpr auto kPrompt = 3s;

class HostileH2Test : public ::testing::Test {
 protected:
  ClientConfig config() {
    ClientConfig c;
    // Long beside the limits the tests set on an answer (kPrompt): a request held back by the
    // faults these tests guard against would wait out the deadline.
    c.deadline = 6s;
    c.test_trust_pem = test_keys().ca_pem();
    return c;
  }
  std::unique_ptr<FakeExchange> start(Client& client, std::string_view method,
                                      std::vector<std::string> body = {}) {
    http::RequestHead head = body.empty()
                                 ? make_head(std::string(method), "/api/v1/x")
                                 : make_head(std::string(method), "/api/v1/x",
                                             {{"Content-Length", std::to_string(size(body))}});
    auto ex = std::make_unique<FakeExchange>(context_, std::move(head));
    if (!body.empty()) ex->set_body(std::move(body));
    ex->attach(client.start(*ex));
    return ex;
  }
  static std::size_t size(const std::vector<std::string>& pieces) {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
  }
  bool run(FakeExchange& ex, std::chrono::milliseconds limit = 10s) {
    return run_until(
        context_, [&] { return ex.ended(); }, limit);
  }
  unsigned status(const FakeExchange& ex) {
    if (ex.head) return ex.head->result_int();
    return ex.responded_status.value_or(0);
  }

  boost::asio::io_context context_;
};

// How many times the upstream sees a request whose stream or connection ends without an answer.
// One the upstream may have processed goes again only when its method is idempotent, and then
// once; one it provably never processed goes again, up to the bound of attempts.
struct EndingCase {
  const char* name;
  Act act;
  int hostile;
  int get_seen;  // at most, for the endings nghttp2 may take as a stream's or a connection's
  int post_seen;
  unsigned get_status;
  unsigned post_status;
};

class RequestsSeenPerEnding : public HostileH2Test,
                              public ::testing::WithParamInterface<EndingCase> {};

TEST_P(RequestsSeenPerEnding, MaybeProcessedGoesAgainOnlyIfIdempotentAndOnce) {
  const EndingCase& c = GetParam();
  for (const std::string method : {"GET", "POST"}) {
    RawH2Upstream up(acting(c.act, c.hostile));
    Client client(context_, url::parse(up.url()).value(), config());
    auto ex = method == "GET" ? start(client, method) : start(client, method, {"payload"});
    ASSERT_TRUE(run(*ex));
    const bool get = method == "GET";
    EXPECT_EQ(status(*ex), get ? c.get_status : c.post_status)
        << method << " " << ex->responded_body;
    if (get) {
      EXPECT_LE(up.requests(), c.get_seen) << method;
      EXPECT_GE(up.requests(), 1) << method;
    } else {
      EXPECT_EQ(up.requests(), c.post_seen) << method;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RequestsSeenPerEnding,
    ::testing::Values(
        EndingCase{"Fin", Act::Fin, INT_MAX, 2, 1, 500, 500},
        EndingCase{"Reset", Act::Reset, INT_MAX, 2, 1, 500, 500},
        EndingCase{"GoawayNamingTheStream", Act::GoawayProcessed, INT_MAX, 2, 1, 500, 500},
        EndingCase{"FinOnceThenAnswered", Act::Fin, 1, 2, 1, 200, 500},
        EndingCase{"PushPromise", Act::PushPromise, INT_MAX, 2, 1, 500, 500},
        EndingCase{"DataBeforeHeaders", Act::DataBeforeHeaders, INT_MAX, 2, 1, 500, 500},
        EndingCase{"AnswerOnAStreamNeverOpened", Act::AnswerUnopened, INT_MAX, 2, 1, 500, 500},
        EndingCase{"WindowUpdateOverflow", Act::WindowOverflow, INT_MAX, 2, 1, 500, 500},
        EndingCase{"BadTableSizeUpdate", Act::BadTableSize, INT_MAX, 2, 1, 500, 500},
        // Provably unprocessed: sent again whatever the method, up to the bound.
        EndingCase{"GoawayBelowTheStream", Act::GoawayUnprocessed, INT_MAX, 5, 5, 500, 500},
        EndingCase{"RefusedStream", Act::Refuse, INT_MAX, 5, 5, 500, 500},
        EndingCase{"RefusedOnceThenAnswered", Act::Refuse, 1, 2, 2, 200, 200},
        EndingCase{"GoawayBelowOnceThenAnswered", Act::GoawayUnprocessed, 1, 2, 2, 200, 200}),
    [](const auto& info) { return std::string(info.param.name); });

// A request without a body ends its stream on its HEADERS: it needs no window, so an upstream
// that opens none, or one that never credits back an upload it answered early, still answers it.
TEST_F(HostileH2Test, ARequestWithoutABodyNeedsNoWindow) {
  RawH2Upstream::Options options;
  options.settings = std::string("\x00\x04", 2) + u32(0);  // INITIAL_WINDOW_SIZE 0
  RawH2Upstream up(options);
  Client client(context_, url::parse(up.url()).value(), config());
  for (int i = 0; i < 3; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto ex = start(client, "GET");
    ASSERT_TRUE(run(*ex));
    EXPECT_EQ(status(*ex), 200u) << ex->responded_body;
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPrompt);
  }
}

TEST_F(HostileH2Test, AConnectionWhoseWindowAnUploadUsedUpStillCarriesRequestsWithoutBodies) {
  // Every POST is answered 401 as soon as its HEADERS come, and nothing it sends is credited
  // back: the first one uses up the connection's 64 KiB window.
  RawH2Upstream::Options options = acting(Act::EarlyAnswer);
  options.credit = false;
  RawH2Upstream up(options);
  Client client(context_, url::parse(up.url()).value(), config());
  auto post = start(client, "POST", {std::string(40000, 'a'), std::string(40000, 'b')});
  ASSERT_TRUE(run(*post));
  EXPECT_EQ(status(*post), 401u);
  for (int i = 0; i < 3; ++i) {
    const auto began = std::chrono::steady_clock::now();
    auto get = start(client, "GET");
    ASSERT_TRUE(run(*get));
    EXPECT_EQ(status(*get), 401u) << get->responded_body;
    EXPECT_TRUE(get->finished);
    EXPECT_LT(std::chrono::steady_clock::now() - began, kPrompt);
  }
  EXPECT_EQ(up.connections(), 1);
  // A request with a body is not given to the connection whose window stays shut.
  auto again = start(client, "POST", {std::string(1000, 'c')});
  ASSERT_TRUE(run(*again));
  EXPECT_EQ(status(*again), 401u);
  EXPECT_TRUE(again->finished);
  EXPECT_EQ(up.connections(), 2);
}

// An answer complete before the upload is over reaches the browser whole at once, and the rest of
// the upload is reset with NO_ERROR, however slowly the browser sends it.
TEST_F(HostileH2Test, AnEarlyCompleteAnswerIsNotHeldForTheUpload) {
  RawH2Upstream up(acting(Act::EarlyAnswer));
  Client client(context_, url::parse(up.url()).value(), config());
  auto ex = std::make_unique<FakeExchange>(
      context_, make_head("POST", "/api/v1/upload", {{"Content-Length", "100000000"}}));
  ex->set_body_generator([](std::size_t) { return std::string(2000, 'u'); });  // never ends
  ex->attach(client.start(*ex));
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(*ex));
  EXPECT_LT(std::chrono::steady_clock::now() - began, kPrompt);
  EXPECT_EQ(status(*ex), 401u) << ex->responded_body;
  EXPECT_TRUE(ex->finished);
  EXPECT_TRUE(run_until(
      context_, [&] { return !up.resets().empty(); }, 3s));
  EXPECT_EQ(up.resets().front(), kNoError);
}

}  // namespace
}  // namespace tvcr::forward
