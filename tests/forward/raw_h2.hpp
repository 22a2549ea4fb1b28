#pragma once
// Raw HTTP/2 over TLS for upstreams that misbehave in ways nghttp2's own server would not: a TLS
// server on loopback that serves each connection on a thread of its own, and frames written and
// read by hand.
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.hpp"

namespace tvcr::forward::testing {

// A TLS server on a loopback port, by default with the test's certificate and selecting h2: each
// connection is served on a thread of its own by `serve(fd, index)`, and every thread is joined
// when the server goes. The stubs below hold it as their last member, so it stops before what
// `serve` uses goes.
class TlsStubServer {
 public:
  explicit TlsStubServer(std::function<void(int fd, int index)> serve,
                         ServerContext ctx = test_server_context(Wire::TlsHttp2))
      : ctx_(std::move(ctx)), serve_(std::move(serve)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (int index = 0;; ++index) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0 || stopping_) return;
        threads_.emplace_back([this, fd, index] { serve_(fd, index); });
      }
    });
  }
  ~TlsStubServer() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }
  SSL_CTX* ctx() const { return ctx_.get(); }
  bool stopping() const { return stopping_; }

 private:
  ServerContext ctx_;
  std::function<void(int, int)> serve_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> threads_;  // only the acceptor adds to it, joined before
};

inline std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// One frame's bytes.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                            const std::string& payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  return f + u32(stream) + payload;
}

inline void send_frame(SSL* ssl, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                       const std::string& payload) {
  const std::string f = h2_frame(type, flags, stream, payload);
  SSL_write(ssl, f.data(), static_cast<int>(f.size()));
}

struct RawFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads the client's frames (after its preface) and hands each to `on_frame` until the client
// leaves, reading fails or `on_frame` returns false.
inline void read_frames(SSL* ssl, const std::function<bool(const RawFrame&)>& on_frame) {
  std::string in;
  char buf[16384];
  int n;
  while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
    in.append(buf, static_cast<std::size_t>(n));
    if (in.starts_with("PRI ")) in.erase(0, 24);  // the client's preface
    while (in.size() >= 9) {
      const std::size_t length =
          (std::uint8_t(in[0]) << 16) | (std::uint8_t(in[1]) << 8) | std::uint8_t(in[2]);
      if (in.size() < 9 + length) break;
      RawFrame f;
      f.type = std::uint8_t(in[3]);
      f.flags = std::uint8_t(in[4]);
      f.stream = ((std::uint8_t(in[5]) & 0x7f) << 24) | (std::uint8_t(in[6]) << 16) |
                 (std::uint8_t(in[7]) << 8) | std::uint8_t(in[8]);
      f.payload = in.substr(9, length);
      in.erase(0, 9 + length);
      if (!on_frame(f)) return;
    }
  }
}

}  // namespace tvcr::forward::testing
