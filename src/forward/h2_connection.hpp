#pragma once
// HTTP/2 connections to upstream origins: each carries many transfers' streams over one TLS
// connection, which holds one place of the pool. The connection reads all the time (the
// upstream may send a PING, SETTINGS or GOAWAY whenever it likes) and writes what its session
// says is due. A connection idle for `max_idle` is closed; one past `max_lifetime` takes no new
// stream and closes once its streams have ended; one whose write has waited `write_stall` for an
// upstream that stopped reading is reset, and its streams hear it failed.
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forward/h2_session.hpp"
#include "forward/upstream_connection.hpp"
#include "forward/upstream_pool.hpp"

namespace tvcr::forward {

class H2Connections;

class H2Connection {
 public:
  H2Connection(H2Connections& owner, std::string origin, ConnectionPtr conn);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  const std::string& origin() const { return origin_; }
  // New streams may go on it now; `with_body`: streams that send DATA, which need the upstream's
  // window for the connection open (an upstream that never credits back an upload it did not
  // read keeps it shut, and a stream opened on it would wait out its deadline).
  bool usable(bool with_body = false) const;
  // The upstream's stream limit, once its SETTINGS have come; 0 before, and once it has failed
  // (a connection that failed unsettled would give nghttp2's default as if the upstream had).
  std::size_t stream_limit() const { return settled_ && !finished() ? session_.stream_limit() : 0; }
  // Calls into the session; each writes what it made due.
  H2Session::Opened open(const H2Request& request, H2StreamListener& listener);
  void cancel(H2StreamId stream);
  void resume_upload(H2StreamId stream);
  void resume_body(H2StreamId stream);

  // For the sweep.
  bool idle_since(std::chrono::steady_clock::time_point& since) const;
  void retire_if_old(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration lifetime);
  bool finished() const { return failed_ || session_.finished(); }
  bool write_stalled(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::duration limit) const {
    return writing_ && now - write_started_ >= limit;
  }
  // The upstream chose HTTP/2 `limit` ago and has not sent its SETTINGS yet.
  bool unsettled_past(std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration limit) const {
    return !settled_ && now - adopted_ >= limit;
  }
  // Resets the connection; every stream on it hears it failed.
  void abandon();

 private:
  // Writes go out once per turn of the loop: the streams that forwards open in one turn share
  // one write (and one TLS record) rather than one each.
  void flush_soon();
  void flush();
  void read_more();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  void on_written(const boost::system::error_code& ec, std::size_t n);
  void after_io();
  template <class Call>
  auto in_session(Call call) {
    ++in_session_;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{in_session_};
    return call();
  }

  H2Connections& owner_;
  std::string origin_;
  ConnectionPtr conn_;
  H2Session session_;
  bool writing_ = false;
  bool flush_posted_ = false;
  std::chrono::steady_clock::time_point write_started_;
  bool failed_ = false;
  // The peer's stream limit was reached; new streams go elsewhere until one of ours ends.
  bool full_ = false;
  // The peer's limit is known. Until then the stream of the transfer that opened the connection
  // is its only one: others wait rather than open streams that the limit may leave out.
  bool settled_ = false;
  const std::chrono::steady_clock::time_point adopted_ = std::chrono::steady_clock::now();
  std::size_t streams_ = 0;
  // Calls into the session under way: a listener may call back (cancel) from inside one, and
  // what that makes due is written once the outer call has returned.
  int in_session_ = 0;
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
  std::array<char, 16 * 1024> in_;
  // Handlers still queued when the connection goes find it null.
  Lifeline<H2Connection> lifeline_;
};

// A worker's HTTP/2 connections.
class H2Connections {
 public:
  // A transfer waiting to learn whether the origin speaks HTTP/2.
  class Waiter {
   public:
    // The connection being opened has chosen its protocol, or failed: look again.
    virtual void on_origin_known() = 0;

   protected:
    ~Waiter() = default;
  };

  // Within the pool's places and its idle and lifetime limits. A write that waits `write_stall`
  // gives its connection up: by then every stream on it has passed its own deadline. So does an
  // upstream that chose HTTP/2 and has not sent its SETTINGS within `settle_limit` (the connect
  // timeout): the transfers waiting for them would otherwise wait out their deadlines.
  H2Connections(UpstreamPool& pool, std::chrono::steady_clock::duration write_stall,
                std::chrono::steady_clock::duration settle_limit);
  ~H2Connections();
  H2Connections(const H2Connections&) = delete;
  H2Connections& operator=(const H2Connections&) = delete;

  // A connection to the origin that takes new streams now (that send a body, when `with_body`),
  // or null.
  H2Connection* usable(std::string_view origin, bool with_body);
  // A connection that chose HTTP/2, with its place in the pool. Those waiting for `opener`'s
  // connection wait on until the upstream's SETTINGS have come on it.
  H2Connection& adopt(std::string_view origin, ConnectionPtr conn, const void* opener);
  // A connection has finished: it goes, and its place with it, from the loop.
  void retire_soon();
  // Streams on a connection to the origin have ended; transfers waiting for a place may use it.
  void stream_room(std::string_view origin, std::size_t streams) {
    pool_.stream_room(origin, streams);
  }

  // While a TLS connection to an origin is being opened, other transfers to it wait for its
  // protocol (and over HTTP/2 for the upstream's stream limit) rather than open connections of
  // their own that HTTP/2 would not need, or streams its limit would hold back.
  void opening(std::string_view origin, const void* opener);
  // The opener knows the protocol, failed or left: the waiters look again, from the loop.
  void opened(const void* opener);
  // Whether the waiter now waits for a connection being opened to the origin: one that the
  // stream limit the origin has shown leaves room on (any, while none is known).
  bool wait_for_opening(std::string_view origin, Waiter& waiter);
  void stop_waiting(Waiter& waiter);

 private:
  void sweep();
  void arm_sweep();

  UpstreamPool& pool_;
  std::chrono::steady_clock::duration write_stall_;
  std::chrono::steady_clock::duration settle_limit_;
  std::vector<std::unique_ptr<H2Connection>> connections_;
  struct Opening {
    std::string origin;
    const void* opener;
    std::vector<Waiter*> waiters;
  };
  std::vector<Opening> openings_;
  boost::asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
  Lifeline<H2Connections> lifeline_;
};

}  // namespace tvcr::forward
