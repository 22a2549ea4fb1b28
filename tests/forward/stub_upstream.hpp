#pragma once
// A scripted upstream on loopback for the forwarder's tests: each accepted connection is handed
// to the script on its own thread. The script reads requests and writes answers as HTTP/1.1
// text whatever the wire: over TLS the text is the stream inside it, and over HTTP/2 a gateway
// turns each stream's request into that text and the script's answer into frames.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.hpp"

namespace tvcr::forward::testing {

struct SeenRequest {
  std::string head;  // request line and header lines as received (over HTTP/2, ":authority" too)
  std::string body;  // decoded body
  bool chunked = false;
  std::string header(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> headers(std::string_view name) const;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

// How one connection's bytes travel, as the HTTP/1.1 text the script reads and writes.
class StubChannel {
 public:
  virtual ~StubChannel() = default;
  // Appends what arrives next; false once the peer has closed or the connection failed.
  virtual bool read_more(std::string& into) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Request bodies arrive chunked whatever the head says: the protocol frames them.
  virtual bool frames_bodies() const { return false; }
  // The script has returned: an orderly close, or a reset when `reset`.
  virtual void end(bool reset) = 0;
};

class StubConnection {
 public:
  StubConnection(int fd, std::unique_ptr<StubChannel> channel)
      : fd_(fd), channel_(std::move(channel)) {}
  // Reads one request with its body; false when the peer closed first.
  bool read_request(SeenRequest& out);
  // Appends the request text that arrives next (what read_request parses) to `seen`.
  bool read_more(std::string& seen);
  // Reads and drops whatever comes until the peer closes: a lingering close.
  void drain();
  void write(std::string_view bytes);
  void close_now();  // a reset rather than an orderly close
  // Small writes leave at once rather than wait, under Nagle, for the last one's acknowledgement.
  void no_delay();
  void end() { channel_->end(closed_); }

 private:
  bool fill();
  int fd_;
  std::unique_ptr<StubChannel> channel_;
  bool closed_ = false;
  std::string buffer_;
};

class StubUpstream {
 public:
  using Script = std::function<void(StubConnection&, StubUpstream&)>;
  StubUpstream(Wire wire, Script script);
  ~StubUpstream();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // Requests seen so far, in order (the script records them with record()).
  void record(const SeenRequest& request);
  std::vector<SeenRequest> seen();
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  std::unique_ptr<StubChannel> open_channel(int fd);
  Script script_;
  Wire wire_;
  ServerContext tls_;  // null for cleartext
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<SeenRequest> seen_;
};

// HTTP/2 over the TLS channel: one stream at a time, so that the script reads its connection's
// requests in order as it would over HTTP/1.1.
std::unique_ptr<StubChannel> h2_channel(std::unique_ptr<StubChannel> tls);

}  // namespace tvcr::forward::testing
