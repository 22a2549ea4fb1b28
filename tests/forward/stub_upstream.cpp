/*
 * Serves scripted connections on loopback: one thread accepts, and each connection gets a worker
 * that opens a channel over the socket, runs the script and then closes. Bytes come up from a
 * plain, TLS or HTTP/2 channel into the connection's buffer, where whole requests are cut out;
 * writes go straight down to the channel. A mutex guards the recorded requests and the list of
 * open sockets, which the workers and the owner share. On destruction the acceptor is joined
 * first, so no connection can appear while the open ones are shut down and their workers joined.
 */
#include "stub_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <optional>

namespace tvcr::forward::testing {

std::vector<std::string> SeenRequest::headers(std::string_view name) const {
  std::vector<std::string> out;
  // Starting at the first CRLF skips the request line. The head keeps the CRLF of its last line,
  // so the walk stops when nothing follows one.
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line(head.data() + start,
                                (end == std::string::npos ? head.size() : end) - start);
    const std::size_t colon = line.find(':', 1);  // past the colon of ":authority"
    if (colon != std::string_view::npos && boost::beast::iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.emplace_back(value);
    }
    at = end;
  }
  return out;
}

std::string SeenRequest::header(std::string_view name) const {
  auto all = headers(name);
  return all.empty() ? std::string() : all.front();
}

namespace {

class PlainChannel final : public StubChannel {
 public:
  explicit PlainChannel(int fd) : fd_(fd) {}
  bool read_more(std::string& into) override {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      // A failed send drops the rest without telling the script. MSG_NOSIGNAL turns a write to a
      // gone client into this error instead of a SIGPIPE that would end the process.
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end(bool reset) override {
    // For a reset nothing may be sent here: a shutdown would put out a FIN before the close.
    if (!reset) ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
};

class TlsChannel final : public StubChannel {
 public:
  TlsChannel(int fd, ServerSsl ssl) : fd_(fd), ssl_(std::move(ssl)) {}
  bool read_more(std::string& into) override {
    char chunk[65536];
    const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end(bool reset) override {
    if (reset) return;
    SSL_shutdown(ssl_.get());  // close_notify, then the FIN
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  ServerSsl ssl_;
};

// A size the client wrote, in the base given; nothing when it is not one.
std::optional<std::size_t> size_in(std::string_view text, int base) {
  // Parsing stops at the first character that is no digit, so "1a;x" in base 16 gives 26. Empty or
  // overflowing text gives nothing.
  std::size_t n = 0;
  const auto [at, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || at == text.data()) return std::nullopt;
  return n;
}

}  // namespace

bool StubConnection::fill() {
  return channel_->read_more(buffer_);
}

bool StubConnection::read_more(std::string& seen) {
  if (buffer_.empty() && !fill()) return false;
  seen += buffer_;
  buffer_.clear();
  return true;
}

void StubConnection::drain() {
  while (fill()) buffer_.clear();
}

// On false, `out` may already hold the head and part of the body, as it is filled along the way.
// Bytes past the request stay in the buffer for the next call.
bool StubConnection::read_request(SeenRequest& out) {
  out = {};
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  // For "GET / HTTP/1.1", "Host: a" and the blank line, `end` is 23: the head keeps 25 bytes and
  // 27 leave the buffer.
  out.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  const std::string te = out.header("transfer-encoding");
  const std::string cl = out.header("content-length");
  // An HTTP/2 channel delivers each body as chunks without a transfer-encoding field, so the
  // channel is asked too, and `chunked` stays false for it.
  if (channel_->frames_bodies() || boost::beast::iequals(te, "chunked")) {
    out.chunked = !channel_->frames_bodies();
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      const auto parsed = size_in(std::string_view(buffer_).substr(0, line_end), 16);
      if (!parsed) return false;  // not chunked framing: as good as a broken connection
      const std::size_t size = *parsed;
      // For "5", CRLF, "hello", CRLF, `line_end` is 1, so 10 bytes are needed and the data starts
      // at offset 3. The zero chunk takes 5 bytes and is erased before the loop ends, or it would
      // open the next request.
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (!fill()) return false;
      }
      out.body.append(buffer_, line_end + 2, size);
      buffer_.erase(0, line_end + 2 + size + 2);
      if (size == 0) break;
    }
  } else if (!cl.empty()) {
    const auto parsed = size_in(cl, 10);
    if (!parsed) return false;
    const std::size_t size = *parsed;
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    out.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
  }
  return true;
}

void StubConnection::write(std::string_view bytes) {
  channel_->write(bytes);
}

void StubConnection::close_now() {
  // Linger with a zero timeout makes the later close drop unsent data and send a reset. The socket
  // stays open until the script has returned.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  closed_ = true;
}

void StubConnection::no_delay() {
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

StubUpstream::StubUpstream(Wire wire, Script script) : script_(std::move(script)), wire_(wire) {
  if (wire_ != Wire::Plain) tls_ = test_server_context(wire_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 512);
  // The bind asked for port 0, so the system picked one, read back here before the acceptor
  // starts.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubUpstream::~StubUpstream() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  {
    // Workers take their descriptor off the list under this lock before closing it, so each one
    // listed is still theirs. The shutdown wakes a worker blocked in a read; the joins come after
    // the lock is released, since the workers need it to finish.
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
}

std::unique_ptr<StubChannel> StubUpstream::open_channel(int fd) {
  if (wire_ == Wire::Plain) return std::make_unique<PlainChannel>(fd);
  ServerSsl ssl(SSL_new(tls_.get()));
  SSL_set_fd(ssl.get(), fd);
  // After a failed handshake the worker skips the script and just closes the socket.
  if (SSL_accept(ssl.get()) != 1) return nullptr;
  std::unique_ptr<StubChannel> tls = std::make_unique<TlsChannel>(fd, std::move(ssl));
  return wire_ == Wire::TlsHttp2 ? h2_channel(std::move(tls)) : std::move(tls);
}

void StubUpstream::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout lets the loop look at `stopping_` again even when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      if (auto channel = open_channel(fd)) {
        StubConnection connection(fd, std::move(channel));
        script_(connection, *this);
        connection.end();  // after close_now() the close sends a reset instead of a FIN
      }
      {
        std::lock_guard lock(mutex_);
        // This must precede the close: once closed, the number can be given to a new connection,
        // and the list would then name the wrong one.
        open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
      }
      ::close(fd);
    });
  }
}

std::string StubUpstream::url(std::string_view path) const {
  if (wire_ == Wire::Plain) return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

void StubUpstream::record(const SeenRequest& request) {
  std::lock_guard lock(mutex_);
  seen_.push_back(request);
}

std::vector<SeenRequest> StubUpstream::seen() {
  // The copy is made under the lock, so the caller can walk it while workers go on recording.
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace tvcr::forward::testing
