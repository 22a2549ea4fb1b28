#pragma once
// One libcurl multi handle driven by one Asio io_context through the multi-socket interface:
// libcurl says which descriptors to watch and when to wake it, the loop tells it what happened.
// Everything runs on the io_context's one thread; the io_context may outlive this object.
#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace tvcr::forward {

struct MultiLimits {
  long max_connections = 100;
};

class CurlMulti {
 public:
  class Sink {
   public:
    // A transfer ended; the sink removes (and may re-add) the easy handle.
    virtual void on_transfer_done(CURL* easy, CURLcode result) = 0;
    // The last transfer left: from now on only idle connections are open.
    virtual void on_quiet() = 0;

   protected:
    ~Sink() = default;
  };

  CurlMulti(boost::asio::io_context& context, const MultiLimits& limits, Sink& sink);
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Neither may be called from inside a libcurl callback.
  void add(CURL* easy);
  void remove(CURL* easy);
  std::size_t transfers() const { return transfers_; }

  // An HTTP/1.x request is about to go on the connection between these ports. If the connection
  // is a kept one that has ended or holds bytes, it is shut first (see the definition).
  void refuse_unclean_reuse(long local_port, long remote_port);

 private:
  // Per-socket state. It outlives libcurl's CURL_POLL_REMOVE until the waits it started have
  // completed, since libcurl may drop a socket while one of its handlers runs.
  struct Watch {
    explicit Watch(boost::asio::io_context& context) : descriptor(context) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN / OUT bits
    int busy = 0;    // waits in flight plus a handler running
    bool watched = false;
    bool reading = false;
    bool writing = false;
  };

  // Neither lets an exception through. Neither reports a failure either, since libcurl would
  // then refuse every later transfer of the multi handle: a transfer left unwatched ends at its
  // forward's deadline.
  static int socket_callback(CURL* easy, curl_socket_t fd, int what, void* self,
                             void* watch) noexcept;
  static int timer_callback(CURLM* multi, long timeout_ms, void* self) noexcept;
  static int on_socket_open(void* self, curl_socket_t fd, curlsocktype purpose) noexcept;
  static int on_socket_close(void* self, curl_socket_t fd) noexcept;
  void on_socket(curl_socket_t fd, int what, Watch* watch);
  void on_timeout_change(long timeout_ms);

  Watch& acquire_watch(curl_socket_t fd);
  void unwatch(Watch& watch);
  void release_if_idle(Watch& watch);
  void arm(Watch& watch);
  void do_wait_read(Watch& watch);
  void do_wait_write(Watch& watch);
  void on_ready(Watch& watch, int direction, const boost::system::error_code& ec);
  void on_timer();
  void act(curl_socket_t fd, int events);
  void drain_done();

  boost::asio::io_context& context_;
  // Handlers still queued after destruction find it null.
  std::shared_ptr<CurlMulti*> self_;
  Sink& sink_;
  CURLM* multi_;
  boost::asio::steady_timer timer_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<Watch*> free_watches_;
  std::size_t transfers_ = 0;

  // Every socket libcurl has open for this multi handle, from its creation to its close.
  struct Connection {
    curl_socket_t fd;
    long local_port = 0;  // 0 until its first request
    long remote_port = 0;
  };
  std::vector<Connection> connections_;
};

}  // namespace tvcr::forward
