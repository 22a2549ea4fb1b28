#pragma once
// A scripted HTTP upstream on loopback for the forwarder's tests: each accepted connection is
// handed to the script on its own thread, with helpers to read a request and write raw bytes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvcr::forward::testing {

struct SeenRequest {
  std::string head;  // request line and header lines as received
  std::string body;  // decoded body
  bool chunked = false;
  std::string header(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> headers(std::string_view name) const;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

class StubConnection {
 public:
  explicit StubConnection(int fd) : fd_(fd) {}
  // Reads one request with its body; false when the peer closed first.
  bool read_request(SeenRequest& out);
  void write(std::string_view bytes);
  void close_now();  // a reset rather than an orderly close
  int fd() const { return fd_; }
  bool closed() const { return closed_; }

 private:
  bool fill();
  int fd_;
  bool closed_ = false;
  std::string buffer_;
};

class StubUpstream {
 public:
  using Script = std::function<void(StubConnection&, StubUpstream&)>;
  explicit StubUpstream(Script script);
  ~StubUpstream();
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  // Requests seen so far, in order (the script records them with record()).
  void record(const SeenRequest& request);
  std::vector<SeenRequest> seen();
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  Script script_;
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

}  // namespace tvcr::forward::testing
