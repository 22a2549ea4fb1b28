#include "forward/curl_multi.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "core/fatal.hpp"
#include "forward/upstream_connection.hpp"

namespace tvcr::forward {

namespace asio = boost::asio;

namespace {

long port_of(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return -1;
}

}  // namespace

CurlMulti::CurlMulti(asio::io_context& context, const MultiLimits& limits, Sink& sink)
    : context_(context),
      self_(std::make_shared<CurlMulti*>(this)),
      sink_(sink),
      multi_(curl_multi_init()),
      timer_(context) {
  if (multi_ == nullptr) fatal("cannot create the HTTP client", "curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_callback);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_callback);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, limits.max_connections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limits.max_connections);
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
}

CurlMulti::~CurlMulti() {
  *self_ = nullptr;
  curl_multi_cleanup(multi_);
  // The descriptors belong to libcurl, which has closed them by now.
  for (auto& watch : watches_) {
    if (watch->descriptor.is_open()) watch->descriptor.release();
  }
}

void CurlMulti::add(CURL* easy) {
  // A connection keeps the callbacks of the transfer that opened it: the multi handle, which
  // closes every connection before it goes, is the one to hear of them.
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &CurlMulti::on_socket_open);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_socket_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  const CURLMcode rc = curl_multi_add_handle(multi_, easy);
  if (rc != CURLM_OK) fatal("cannot start an upstream transfer", curl_multi_strerror(rc));
  ++transfers_;
}

void CurlMulti::remove(CURL* easy) {
  if (curl_multi_remove_handle(multi_, easy) != CURLM_OK) return;
  if (transfers_ > 0 && --transfers_ == 0) sink_.on_quiet();
}

int CurlMulti::socket_callback(CURL*, curl_socket_t fd, int what, void* self,
                               void* watch) noexcept {
  try {
    static_cast<CurlMulti*>(self)->on_socket(fd, what, static_cast<Watch*>(watch));
  } catch (...) {
    // Out of memory for the watch: see the declaration.
  }
  return 0;
}

int CurlMulti::on_socket_open(void* self, curl_socket_t fd, curlsocktype) noexcept {
  auto& multi = *static_cast<CurlMulti*>(self);
  try {
    std::erase_if(multi.connections_, [fd](const Connection& c) { return c.fd == fd; });
    multi.connections_.push_back(Connection{fd});
  } catch (...) {
    return CURL_SOCKOPT_ERROR;  // a connection we could not look after is not opened
  }
  return CURL_SOCKOPT_OK;
}

int CurlMulti::on_socket_close(void* self, curl_socket_t fd) noexcept {
  auto& multi = *static_cast<CurlMulti*>(self);
  std::erase_if(multi.connections_, [fd](const Connection& c) { return c.fd == fd; });
  return ::close(fd);
}

// libcurl (this version) reuses a kept HTTP/1.x connection within a second of its last answer
// without a look at it, so bytes the upstream wrote after that answer (a body after a HEAD, a
// 204 or a 304, bytes beyond Content-Length) would be read as the next request's answer, and
// every answer after it would go to the request after its own. Such a connection, or one the
// upstream closed, is shut before the request goes: the send fails on a reused connection, and
// libcurl sends the request again on a fresh one. A connection's first request is not looked
// at: a TLS server may still be sending its session tickets then.
void CurlMulti::refuse_unclean_reuse(long local_port, long remote_port) {
  for (Connection& c : connections_) {
    if (c.local_port == 0) {
      sockaddr_storage local{}, remote{};
      socklen_t local_size = sizeof local, remote_size = sizeof remote;
      if (::getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
          ::getpeername(c.fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
        continue;  // not connected yet
      }
      if (port_of(local) != local_port || port_of(remote) != remote_port) continue;
      c.local_port = local_port;
      c.remote_port = remote_port;
      return;  // its first request
    }
    if (c.local_port != local_port || c.remote_port != remote_port) continue;
    if (!connection_silent(c.fd)) ::shutdown(c.fd, SHUT_RDWR);
    return;
  }
}

int CurlMulti::timer_callback(CURLM*, long timeout_ms, void* self) noexcept {
  try {
    static_cast<CurlMulti*>(self)->on_timeout_change(timeout_ms);
  } catch (...) {
    // Out of memory for the wait: see the declaration.
  }
  return 0;
}

void CurlMulti::on_socket(curl_socket_t fd, int what, Watch* watch) {
  if (what == CURL_POLL_REMOVE) {
    if (watch != nullptr) unwatch(*watch);
    return;
  }
  if (watch == nullptr) watch = &acquire_watch(fd);
  watch->wanted = what;
  arm(*watch);
}

void CurlMulti::on_timeout_change(long timeout_ms) {
  if (timeout_ms < 0) {
    timer_.cancel();
    return;
  }
  // Also a 0 ms timeout goes through the loop: libcurl must not be re-entered from here. It
  // needs no timer: a posted handler runs on the next turn without reprogramming the clock.
  if (timeout_ms == 0) {
    asio::post(context_, [self = self_] {
      if (*self != nullptr) (*self)->on_timer();
    });
    return;
  }
  timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  timer_.async_wait([self = self_](const boost::system::error_code& ec) {
    if (!ec && *self != nullptr) (*self)->on_timer();
  });
}

CurlMulti::Watch& CurlMulti::acquire_watch(curl_socket_t fd) {
  Watch* watch;
  if (free_watches_.empty()) {
    watches_.push_back(std::make_unique<Watch>(context_));
    watch = watches_.back().get();
  } else {
    watch = free_watches_.back();
    free_watches_.pop_back();
  }
  boost::system::error_code ec;
  watch->descriptor.assign(fd, ec);
  if (ec) fatal("cannot watch an upstream socket", ec.message());
  watch->fd = fd;
  watch->watched = true;
  curl_multi_assign(multi_, fd, watch);
  return *watch;
}

void CurlMulti::unwatch(Watch& watch) {
  curl_multi_assign(multi_, watch.fd, nullptr);
  watch.watched = false;
  watch.wanted = 0;
  // Deregisters from the reactor without closing libcurl's descriptor; waits complete aborted.
  watch.descriptor.release();
  release_if_idle(watch);
}

void CurlMulti::release_if_idle(Watch& watch) {
  if (!watch.watched && watch.busy == 0) {
    watch.fd = CURL_SOCKET_BAD;
    free_watches_.push_back(&watch);
  }
}

void CurlMulti::arm(Watch& watch) {
  if ((watch.wanted & CURL_POLL_IN) && !watch.reading) do_wait_read(watch);
  if ((watch.wanted & CURL_POLL_OUT) && !watch.writing) do_wait_write(watch);
}

void CurlMulti::do_wait_read(Watch& watch) {
  watch.reading = true;
  ++watch.busy;
  watch.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                              [self = self_, &watch](const boost::system::error_code& ec) {
                                if (*self != nullptr) (*self)->on_ready(watch, CURL_POLL_IN, ec);
                              });
}

void CurlMulti::do_wait_write(Watch& watch) {
  watch.writing = true;
  ++watch.busy;
  watch.descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                              [self = self_, &watch](const boost::system::error_code& ec) {
                                if (*self != nullptr) (*self)->on_ready(watch, CURL_POLL_OUT, ec);
                              });
}

void CurlMulti::on_ready(Watch& watch, int direction, const boost::system::error_code& ec) {
  (direction == CURL_POLL_IN ? watch.reading : watch.writing) = false;
  if (watch.watched && ec != asio::error::operation_aborted && (watch.wanted & direction)) {
    int events = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    if (ec) events |= CURL_CSELECT_ERR;
    act(watch.fd, events);
    drain_done();
    if (watch.watched) arm(watch);
  }
  --watch.busy;
  release_if_idle(watch);
}

void CurlMulti::on_timer() {
  act(CURL_SOCKET_TIMEOUT, 0);
  drain_done();
}

void CurlMulti::act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
}

void CurlMulti::drain_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) sink_.on_transfer_done(msg->easy_handle, msg->data.result);
  }
}

}  // namespace tvcr::forward
