// The client against nginx, cleartext and over TLS with a certificate authority made for the
// test: HTTP/2 when offered (the authority from the URL), HTTP/1.1 otherwise (the browser's
// Host), and a refusal for a certificate the built-in roots do not vouch for; against upstreams
// presenting certificates that do or do not name the host; and against an HTTP/2 upstream that
// stops reading. The scripted upstreams of client_test.cpp speak all three wires too.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_exchange.hpp"
#include "forward/client.hpp"
#include "raw_h2.hpp"
#include "test_keys.hpp"

// Names under .test, which no resolver answers, are the loopback address in this process, so that
// certificates for any name can be tried against a local upstream on any machine, without a
// hosts file entry; every other name is looked up as usual.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) noexcept {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node).ends_with(".test")) node = "127.0.0.1";
  return system_lookup(node, service, hints, res);
}

namespace tvcr::forward {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using ::testing::HasSubstr;
using testing::LeafCertificate;
using testing::make_head;
using testing::RawFrame;
using testing::read_frames;
using testing::run_until;
using testing::send_frame;
using testing::ServerSsl;
using ::testing::StartsWith;
using testing::test_keys;
using testing::test_server_context;
using testing::TlsStubServer;
using testing::u32;
using testing::Wire;
using testing::wire_name;

namespace fs = std::filesystem;

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx serving with the test's certificate for localhost.
class TlsUpstream {
 public:
  TlsUpstream() {
    dir_ = fs::temp_directory_path() / ("tvcr-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "logs");
    const std::string d = dir_.string();
    h2_port_ = free_port();
    h2_small_port_ = free_port();
    h1_port_ = free_port();
    plain_port_ = free_port();
    const std::string location =
        "    absolute_redirect off;\n"
        "    location /v1/moved { return 302 /v1/echo?moved=1; }\n"
        "    location /v1/see-other { return 303 /v1/echo; }\n"
        "    location / {\n"
        "      echo_read_request_body;\n"
        "      echo -n \"$server_protocol $request_method host=$http_host "
        "te=$http_transfer_encoding "
        "body=$request_body\";\n"
        "    }\n";
    std::ofstream conf(dir_ / "nginx.conf");
    conf << "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
            "daemon off; master_process off; pid nginx.pid; error_log stderr error;\n"
            "events {}\n"
            "http {\n  access_log off;\n  client_body_buffer_size 1m;\n"
            "  ssl_certificate "
         << test_keys().certificate().string()
         << ";\n"
            "  ssl_certificate_key "
         << test_keys().private_key().string()
         << ";\n"
            "  client_body_temp_path "
         << d << "/body; proxy_temp_path " << d
         << "/proxy;\n"
            "  fastcgi_temp_path "
         << d << "/fcgi; uwsgi_temp_path " << d
         << "/uwsgi;\n"
            "  scgi_temp_path "
         << d
         << "/scgi;\n"
            "  server {\n    listen 127.0.0.1:"
         << h2_small_port_
         << " ssl http2;\n"
            // Two streams at a time, and a new connection after every five requests.
            "    http2_max_concurrent_streams 2;\n    keepalive_requests 5;\n"
            "    location /v1/conn { echo_sleep 0.05; echo -n $connection; }\n"
            "  }\n"
            "  server {\n    listen 127.0.0.1:"
         << h2_port_ << " ssl http2;\n"
         << "    location /v1/conn { echo_sleep 0.05; echo -n $connection; }\n"
            "    location /v1/big { echo_duplicate 300000 'abcdefg'; }\n"
         << location
         << "  }\n"
            "  server {\n    listen 127.0.0.1:"
         << h1_port_ << " ssl;\n"
         << "    ssl_session_tickets on;\n"
            "    location /v1/resumed { echo -n $ssl_session_reused; }\n"
            "    location /v1/big { echo_duplicate 300000 'abcdefg'; }\n"
         << location
         << "  }\n"
            "  server {\n    listen 127.0.0.1:"
         << plain_port_ << ";\n"
         << "    location /v1/big { echo_duplicate 300000 'abcdefg'; }\n"
         << location
         << "  }\n"
            "}\n";
    conf.close();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (dir_ / "nginx.conf").c_str(),
              "-e", "stderr", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !(accepts(h2_port_) && accepts(h1_port_) &&
                                 accepts(h2_small_port_) && accepts(plain_port_));
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TlsUpstream() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  std::string ca() const { return test_keys().ca_pem(); }
  std::string url(std::uint16_t port, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port) + "/";
  }
  std::uint16_t h2_port() const { return h2_port_; }
  std::uint16_t h2_small_port() const { return h2_small_port_; }
  std::uint16_t h1_port() const { return h1_port_; }
  std::uint16_t plain_port() const { return plain_port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t h2_port_ = 0;
  std::uint16_t h2_small_port_ = 0;
  std::uint16_t h1_port_ = 0;
  std::uint16_t plain_port_ = 0;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream_ = new TlsUpstream(); }
  static void TearDownTestSuite() { delete upstream_; }

  std::unique_ptr<FakeExchange> forward(Client& client, std::string_view method,
                                        std::vector<std::string> body = {}) {
    auto ex = std::make_unique<FakeExchange>(
        context_, make_head(method, "/api/v1/echo?q=1", {{"Host", "console.example:4200"}}));
    if (!body.empty()) ex->set_body(std::move(body));
    ex->attach(client.start(*ex));
    EXPECT_TRUE(run_until(context_, [&] { return ex->ended(); }));
    return ex;
  }
  ClientConfig trusting_test_ca() {
    ClientConfig c;
    c.test_trust_pem = upstream_->ca();
    return c;
  }

  static TlsUpstream* upstream_;
  boost::asio::io_context context_;
};

TlsUpstream* TlsTest::upstream_ = nullptr;

// Each case below runs over each wire.
class WireTest : public TlsTest, public ::testing::WithParamInterface<Wire> {
 protected:
  std::uint16_t port() const {
    switch (GetParam()) {
      case Wire::Plain:
        return upstream_->plain_port();
      case Wire::TlsHttp1:
        return upstream_->h1_port();
      case Wire::TlsHttp2:
        return upstream_->h2_port();
    }
    return 0;
  }
  std::string url(std::string_view host = "localhost") const {
    if (GetParam() != Wire::Plain) return upstream_->url(port(), host);
    return "http://" + std::string(host) + ":" + std::to_string(port()) + "/";
  }
  // What the upstream's echo says it saw: over HTTP/1.1 (cleartext or TLS) the browser's Host
  // and a chunked body; over HTTP/2 the URL's authority and the body framed by the protocol.
  std::string echoed(std::string_view method, std::string_view body) const {
    const bool h2 = GetParam() == Wire::TlsHttp2;
    const std::string host = h2 ? "localhost:" + std::to_string(port()) : "console.example:4200";
    return std::string(h2 ? "HTTP/2.0 " : "HTTP/1.1 ") + std::string(method) + " host=" + host +
           " te=" + (h2 ? "" : "chunked") + " body=" + std::string(body);
  }
};

// Over HTTP/1.1 the browser's Host goes up and the body is chunked; over HTTP/2 the authority
// is the URL's and the protocol frames the body.
TEST_P(WireTest, TheRequestGoesOutAsTheProtocolFramesIt) {
  Client client(context_, url::parse(url()).value(), trusting_test_ca());
  const struct {
    const char* method;
    std::vector<std::string> body;
  } cases[] = {{"GET", {}}, {"POST", {"part one, ", "part two"}}, {"PUT", {"abc"}}};
  for (const auto& c : cases) {
    auto ex = forward(client, c.method, c.body);
    std::string body;
    for (const auto& part : c.body) body += part;
    EXPECT_EQ(ex->body, echoed(c.method, body));
    EXPECT_TRUE(ex->finished) << c.method;
  }
}

// A browser slower than the upstream: the upstream is held back (the stream's window closes,
// or the connection is not read) rather than the answer piling up, and every byte arrives in
// order.
TEST_P(WireTest, ASlowBrowserGetsAWholeLargeAnswer) {
  Client client(context_, url::parse(url()).value(), trusting_test_ca());
  auto ex = std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/big"));
  ex->write_delay = 1ms;
  ex->attach(client.start(*ex));
  ASSERT_TRUE(run_until(context_, [&] { return ex->ended(); }));
  EXPECT_TRUE(ex->finished) << ex->responded_body;
  ASSERT_EQ(ex->body.size(), 2'100'000u);
  EXPECT_EQ(ex->body.find_first_not_of("abcdefg"), std::string::npos);
  EXPECT_EQ(ex->body.substr(2'099'993), "abcdefg");
}

// A redirect is followed on the same connection kind (a 303 turns a POST into a bodiless GET),
// and the answer to a HEAD carries no body, whatever the protocol.
TEST_P(WireTest, RedirectsAreFollowedAndHeadHasNoBody) {
  Client client(context_, url::parse(url()).value(), trusting_test_ca());
  const struct {
    const char* method;
    const char* target;
    std::vector<std::string> body;
    std::string expected;
  } cases[] = {
      {"GET", "/api/v1/moved", {}, echoed("GET", "")},
      {"POST", "/api/v1/see-other", {"gone"}, echoed("GET", "")},
  };
  for (const auto& c : cases) {
    auto ex = std::make_unique<FakeExchange>(
        context_, make_head(c.method, c.target, {{"Host", "console.example:4200"}}));
    if (!c.body.empty()) ex->set_body(c.body);
    ex->attach(client.start(*ex));
    ASSERT_TRUE(run_until(context_, [&] { return ex->ended(); })) << c.target;
    EXPECT_EQ(ex->body, c.expected) << c.target << " " << ex->responded_body;
  }
  auto head = std::make_unique<FakeExchange>(context_, make_head("HEAD", "/api/v1/big"));
  head->attach(client.start(*head));
  ASSERT_TRUE(run_until(context_, [&] { return head->ended(); }));
  ASSERT_TRUE(head->head) << head->responded_body;
  EXPECT_EQ(head->head->result_int(), 200u);
  EXPECT_EQ(head->body, "");
  EXPECT_TRUE(head->finished);
}

INSTANTIATE_TEST_SUITE_P(Wires, WireTest,
                         ::testing::Values(Wire::Plain, Wire::TlsHttp1, Wire::TlsHttp2), wire_name);

// The certificate checks, whichever protocol the connection would have carried.
class TlsWireTest : public WireTest {};

TEST_P(TlsWireTest, PrivateAuthorityIsRefusedByTheBuiltInRoots) {
  Client client(context_, url::parse(url()).value(), ClientConfig{});
  auto ex = forward(client, "GET");
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_THAT(ex->responded_body, StartsWith("Failed to connect to host: "));
  EXPECT_THAT(ex->responded_body, HasSubstr("certificate"));
}

TEST_P(TlsWireTest, NameIsCheckedAgainstTheUrlsHost) {
  // The certificate names localhost only.
  Client client(context_, url::parse(url("127.0.0.1")).value(), trusting_test_ca());
  auto ex = forward(client, "GET");
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_THAT(ex->responded_body, StartsWith("Failed to connect to host: "));
  EXPECT_THAT(ex->responded_body, HasSubstr("'127.0.0.1'"));
}

INSTANTIATE_TEST_SUITE_P(Wires, TlsWireTest, ::testing::Values(Wire::TlsHttp1, Wire::TlsHttp2),
                         wire_name);

// Many exchanges at once share HTTP/2 connections within the upstream's stream limit, and none
// is lost when the upstream rotates a connection with GOAWAY after a few requests.
TEST_F(TlsTest, ConcurrentExchangesShareConnectionsWithinTheStreamLimit) {
  const struct {
    std::uint16_t port;
    std::size_t min_connections, max_connections;
  } cases[] = {{upstream_->h2_port(), 1, 1}, {upstream_->h2_small_port(), 5, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    Client client(context_, url::parse(upstream_->url(c.port)).value(), trusting_test_ca());
    std::vector<std::unique_ptr<FakeExchange>> all;
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 10; ++i) {
        all.push_back(std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/conn")));
        all.back()->attach(client.start(*all.back()));
      }
      ASSERT_TRUE(run_until(context_, [&] {
        return std::all_of(all.begin(), all.end(), [](auto& e) { return e->ended(); });
      }));
    }
    std::set<std::string> connections;
    for (auto& e : all) {
      EXPECT_TRUE(e->finished) << e->responded_body << " " << (e->failed ? *e->failed : "");
      connections.insert(e->body);
    }
    EXPECT_GE(connections.size(), c.min_connections);
    EXPECT_LE(connections.size(), c.max_connections);
  }
}

// A second connection to an origin resumes the session of the first, sparing the full handshake.
TEST_F(TlsTest, ANewConnectionResumesTheOriginsSession) {
  Client client(context_, url::parse(upstream_->url(upstream_->h1_port())).value(),
                trusting_test_ca());
  auto warm = std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/resumed"));
  warm->attach(client.start(*warm));
  ASSERT_TRUE(run_until(context_, [&] { return warm->ended(); }));
  EXPECT_EQ(warm->body, ".") << warm->responded_body;
  // Two at once: one takes the kept connection, the other opens a new one.
  std::vector<std::unique_ptr<FakeExchange>> both;
  for (int i = 0; i < 2; ++i) {
    both.push_back(std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/resumed")));
    both.back()->attach(client.start(*both.back()));
  }
  ASSERT_TRUE(run_until(context_, [&] { return both[0]->ended() && both[1]->ended(); }));
  EXPECT_EQ(both[0]->body + both[1]->body, ".r");
}

// An HTTP/2 upstream over TLS whose first connection hangs: it opens its windows wide and then
// never reads again, or it never sends its SETTINGS at all. Later connections answer every
// request 200 with no body. One thread per connection.
class StallingH2Upstream {
 public:
  enum class First { StopsReading, NeverSettles };
  explicit StallingH2Upstream(First first = First::StopsReading)
      : first_(first), server_([this](int fd, int index) {
          ++connections_;
          index == 0 ? stall(fd) : answer(fd);
        }) {}
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return connections_; }
  // The client has closed or reset the connection that stopped reading.
  bool stalled_one_let_go() const { return let_go_; }

 private:
  // Our SETTINGS (the largest stream window) and a WINDOW_UPDATE to the largest connection
  // window: the client may send as much as it likes.
  ServerSsl accepted(int fd) {
    ServerSsl ssl(SSL_new(server_.ctx()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return nullptr;
    return ssl;
  }
  ServerSsl open_wide(int fd) {
    ServerSsl ssl = accepted(fd);
    if (!ssl) return nullptr;
    send_frame(ssl.get(), 0x4, 0, 0, std::string("\x00\x04", 2) + u32(0x7fffffff));
    send_frame(ssl.get(), 0x8, 0, 0, u32(0x7fffffff - 65535));
    return ssl;
  }
  void stall(int fd) {
    const ServerSsl ssl = first_ == First::StopsReading ? open_wide(fd) : accepted(fd);
    while (ssl && !server_.stopping()) {
      pollfd p{fd, POLLRDHUP, 0};
      if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        let_go_ = true;
        break;
      }
    }
    ::close(fd);
  }
  void answer(int fd) {
    const ServerSsl ssl = open_wide(fd);
    timeval patience{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (ssl) {
      read_frames(ssl.get(), [&](const RawFrame& f) {
        if (f.type == 0x4 && (f.flags & 0x1) == 0) send_frame(ssl.get(), 0x4, 0x1, 0, "");
        // HEADERS: ":status: 200" (static table index 8), END_STREAM and END_HEADERS.
        if (f.type == 0x1) send_frame(ssl.get(), 0x1, 0x5, f.stream, "\x88");
        return true;
      });
    }
    ::close(fd);
  }

  const First first_;
  std::atomic<int> connections_{0};
  std::atomic<bool> let_go_{false};
  TlsStubServer server_;
};

// An HTTP/2 upstream that stops reading while an upload goes to it is given up once the upload's
// deadline has passed: its place in the pool comes back, and later requests go on a fresh
// connection rather than on the one that will never carry them.
TEST_F(TlsTest, AnHttp2UpstreamThatStopsReadingIsGivenUp) {
  StallingH2Upstream upstream;
  ClientConfig config = trusting_test_ca();
  config.deadline = 500ms;
  config.max_connections = 1;
  Client client(context_, url::parse(upstream_->url(upstream.port())).value(), config);

  auto upload = std::make_unique<FakeExchange>(
      context_, make_head("POST", "/api/v1/upload", {{"Content-Length", "67108864"}}));
  upload->set_body_generator(
      [](std::size_t i) { return i < 1024 ? std::string(64 * 1024, 'u') : std::string(); });
  upload->attach(client.start(*upload));
  ASSERT_TRUE(run_until(context_, [&] { return upload->ended(); }));
  EXPECT_FALSE(upload->finished);

  EXPECT_TRUE(run_until(
      context_, [&] { return upstream.stalled_one_let_go(); }, 3s));
  auto later = std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/later"));
  later->attach(client.start(*later));
  ASSERT_TRUE(run_until(context_, [&] { return later->ended(); }));
  ASSERT_TRUE(later->head) << later->responded_body;
  EXPECT_EQ(later->head->result_int(), 200u);
  EXPECT_EQ(upstream.connections(), 2);
}

// An upstream that chooses HTTP/2 and then never sends its SETTINGS is given up after the connect
// timeout: the request on it goes again on a fresh connection, and neither it nor the requests
// that waited to learn the upstream's stream limit waits out its deadline.
TEST_F(TlsTest, AnHttp2UpstreamThatNeverSettlesIsGivenUp) {
  StallingH2Upstream upstream(StallingH2Upstream::First::NeverSettles);
  ClientConfig config = trusting_test_ca();
  config.deadline = 5s;
  config.connect_timeout = 300ms;
  Client client(context_, url::parse(upstream_->url(upstream.port())).value(), config);
  std::vector<std::unique_ptr<FakeExchange>> all;
  for (int i = 0; i < 3; ++i) {
    all.push_back(std::make_unique<FakeExchange>(context_, make_head("GET", "/api/v1/x")));
    all.back()->attach(client.start(*all.back()));
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_until(context_, [&] {
    return std::all_of(all.begin(), all.end(), [](const auto& e) { return e->ended(); });
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  for (const auto& e : all) {
    ASSERT_TRUE(e->head) << e->responded_body;
    EXPECT_EQ(e->head->result_int(), 200u);
  }
  EXPECT_TRUE(run_until(
      context_, [&] { return upstream.stalled_one_let_go(); }, 3s));
}

// An HTTP/1.1 upstream over TLS that presents `chain` and answers every request 200 "ok".
class CertificateUpstream {
 public:
  explicit CertificateUpstream(const fs::path& chain)
      : server_([this](int fd, int) { answer(fd); }, test_server_context(Wire::TlsHttp1, chain)) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  void answer(int fd) {
    const ServerSsl ssl(SSL_new(server_.ctx()));
    SSL_set_fd(ssl.get(), fd);
    // A client that goes quiet without closing lets the thread go after this long.
    timeval patience{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (SSL_accept(ssl.get()) == 1) {
      std::string in;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) {
        in.append(buf, static_cast<std::size_t>(n));
        // The requests carry no body: each head is answered once it is whole.
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;
             in.erase(0, end + 4)) {
          static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          SSL_write(ssl.get(), ok.data(), static_cast<int>(ok.size()));
        }
      }
    }
    ::close(fd);
  }

  TlsStubServer server_;
};

// The upstream's certificate must name the URL's host as browsers require: in its alternative
// names (the subject's common name counts for nothing), where a wildcard stands for a whole
// first label and nothing less; an address URL needs the address among them. A chain through an
// intermediate the server sends is followed to the trusted root.
TEST_F(TlsTest, TheCertificateNamesTheHostAsBrowsersRequire) {
  const struct {
    const char* what;
    LeafCertificate leaf;
    const char* host;
    const char* refusal;  // what the failure says after its opening, or null when none
  } cases[] = {
      {"a name in the alternative names",
       {"/CN=tvcr-upstream", "DNS:api.test"},
       "api.test",
       nullptr},
      {"an address in the alternative names",
       {"/CN=tvcr-upstream", "IP:127.0.0.1"},
       "127.0.0.1",
       nullptr},
      {"a wildcard for the whole first label",
       {"/CN=tvcr-upstream", "DNS:*.api.test"},
       "foo.api.test",
       nullptr},
      {"a chain through an intermediate",
       {"/CN=tvcr-upstream", "DNS:api.test", true},
       "api.test",
       nullptr},
      {"the name only as the common name",
       {"/CN=api.test", ""},
       "api.test",
       "invalid peer certificate: hostname mismatch for 'api.test'"},
      {"the address only as the common name",
       {"/CN=127.0.0.1", ""},
       "127.0.0.1",
       "invalid peer certificate: IP address mismatch for '127.0.0.1'"},
      {"the common name when the alternative names leave the host out",
       {"/CN=api.test", "DNS:other.test"},
       "api.test",
       "invalid peer certificate: hostname mismatch for 'api.test'"},
      {"a wildcard for part of a label",
       {"/CN=tvcr-upstream", "DNS:f*.api.test"},
       "foo.api.test",
       "invalid peer certificate: hostname mismatch for 'foo.api.test'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CertificateUpstream upstream(test_keys().issue(c.leaf));
    Client client(context_, url::parse(upstream_->url(upstream.port(), c.host)).value(),
                  trusting_test_ca());
    auto ex = forward(client, "GET");
    if (c.refusal == nullptr) {
      EXPECT_EQ(ex->head ? ex->head->result_int() : 0u, 200u) << ex->responded_body;
      EXPECT_EQ(ex->body, "ok");
    } else {
      EXPECT_EQ(ex->responded_status, 500u);
      EXPECT_EQ(ex->responded_body, std::string("Failed to connect to host: ") + c.refusal);
    }
  }
}

}  // namespace
}  // namespace tvcr::forward
