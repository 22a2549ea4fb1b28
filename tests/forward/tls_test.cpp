// The client over TLS against nginx with a certificate authority made for the test: HTTP/2
// when offered (the authority from the URL), HTTP/1.1 otherwise (the browser's Host), and a
// refusal for a certificate the built-in roots do not vouch for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_exchange.hpp"
#include "forward/client.hpp"

namespace tvcr::forward {
namespace {

using namespace std::chrono_literals;
using testing::FakeExchange;
using ::testing::HasSubstr;
using testing::make_head;
using testing::run_until;
using ::testing::StartsWith;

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

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CA and a server certificate for localhost, made by openssl; nginx serving with them.
class TlsUpstream {
 public:
  TlsUpstream() {
    dir_ = fs::temp_directory_path() / ("tvcr-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "logs");
    const std::string d = dir_.string();
    const std::string script =
        "cd " + d +
        " && exec >openssl.log 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
        "-subj /CN=tvcr-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext.cnf";
    if (std::system(script.c_str()) != 0) throw std::runtime_error(read_file(dir_ / "openssl.log"));
    h2_port_ = free_port();
    h1_port_ = free_port();
    const std::string location =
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
         << d
         << "/server.pem;\n"
            "  ssl_certificate_key "
         << d
         << "/server.key;\n"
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
         << h2_port_ << " ssl http2;\n"
         << location
         << "  }\n"
            "  server {\n    listen 127.0.0.1:"
         << h1_port_ << " ssl;\n"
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
    for (int i = 0; i < 100 && !(accepts(h2_port_) && accepts(h1_port_)); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~TlsUpstream() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  std::string ca() const { return read_file(dir_ / "ca.pem"); }
  std::string url(std::uint16_t port, std::string_view host = "localhost") const {
    return "https://" + std::string(host) + ":" + std::to_string(port) + "/";
  }
  std::uint16_t h2_port() const { return h2_port_; }
  std::uint16_t h1_port() const { return h1_port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::uint16_t h2_port_ = 0;
  std::uint16_t h1_port_ = 0;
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

TEST_F(TlsTest, Http2CarriesTheUrlsAuthorityAndTheBodyWithoutChunking) {
  const auto port = upstream_->h2_port();
  Client client(context_, url::parse(upstream_->url(port)).value(), trusting_test_ca());
  auto get = forward(client, "GET");
  EXPECT_EQ(get->body, "HTTP/2.0 GET host=localhost:" + std::to_string(port) + " te= body=");
  auto post = forward(client, "POST", {"part one, ", "part two"});
  EXPECT_EQ(post->body, "HTTP/2.0 POST host=localhost:" + std::to_string(port) +
                            " te= body=part one, part two");
  EXPECT_TRUE(post->finished);
}

TEST_F(TlsTest, Http1OverTlsCarriesTheBrowsersHost) {
  Client client(context_, url::parse(upstream_->url(upstream_->h1_port())).value(),
                trusting_test_ca());
  auto post = forward(client, "PUT", {"abc"});
  EXPECT_EQ(post->body, "HTTP/1.1 PUT host=console.example:4200 te=chunked body=abc");
}

TEST_F(TlsTest, PrivateAuthorityIsRefusedByTheBuiltInRoots) {
  Client client(context_, url::parse(upstream_->url(upstream_->h2_port())).value(), {});
  auto ex = forward(client, "GET");
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_THAT(ex->responded_body, StartsWith("Failed to connect to host: "));
  EXPECT_THAT(ex->responded_body, HasSubstr("certificate"));
}

TEST_F(TlsTest, NameIsCheckedAgainstTheUrlsHost) {
  // The certificate names localhost only.
  Client client(context_, url::parse(upstream_->url(upstream_->h2_port(), "127.0.0.1")).value(),
                trusting_test_ca());
  auto ex = forward(client, "GET");
  EXPECT_EQ(ex->responded_status, 500u);
  EXPECT_THAT(ex->responded_body, StartsWith("Failed to connect to host: "));
  EXPECT_THAT(ex->responded_body, HasSubstr("'127.0.0.1'"));
}

}  // namespace
}  // namespace tvcr::forward
