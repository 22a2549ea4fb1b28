#pragma once
// A worker's connections to upstream origins, kept open between exchanges: at most
// `max_connections` open (in use, quiet and idle together); an idle one is closed after
// `max_idle`, and is not reused past `max_lifetime`, nor once the upstream has closed it or sent
// anything (bytes after the end of an answer belong to no request of ours).
// A connection whose last answer had no body (HEAD, 204, 304) stays quiet for `kQuietPeriod`
// before it is reused: the upstream may have meant to write a body after all, and it shows only
// if we wait for it. An origin whose connection carried bytes nobody asked for gets no reuse for
// `lie_quarantine`: its HTTP/1.1 connections close after their exchange.
// A transfer that finds every place taken waits in line for the next one given back.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/upstream_connection.hpp"

namespace tvcr::forward {

struct PoolLimits {
  std::size_t max_connections = 100;
  std::chrono::steady_clock::duration max_idle = std::chrono::seconds(15);
  std::chrono::steady_clock::duration max_lifetime = std::chrono::seconds(75);
  std::chrono::steady_clock::duration lie_quarantine = std::chrono::seconds(60);
};

// How the last answer on a connection given back ended.
enum class AnswerEnd {
  Framed,    // its length or chunks said where it ends, and it ended there
  Bodiless,  // no body, by its status or our method: a body written anyway comes later
};

class UpstreamPool {
 public:
  class Waiter {
   public:
    // A place is free: the waiter holds it from now on and opens a connection in it.
    virtual void on_place_granted() = 0;
    // A connection to the origin the waiter wants, with its place.
    virtual void on_connection_granted(ConnectionPtr pooled) = 0;
    // An HTTP/2 connection to the origin the waiter wants has room for a stream: look again.
    virtual void on_stream_room() = 0;
    virtual std::string_view wanted_origin() const = 0;

   protected:
    ~Waiter() = default;
  };

  // Long enough for a body a framework writes after the head (under Nagle, or from a loaded
  // machine) to show, short enough that a forward waiting for the place barely notices.
  static constexpr std::chrono::milliseconds kQuietPeriod{100};

  UpstreamPool(boost::asio::io_context& context, PoolLimits limits);
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  // An idle connection to the origin ("scheme://host:port"), which the caller now holds; null
  // when there is none.
  ConnectionPtr take_idle(std::string_view origin);
  // A place for a new connection, closing an idle one to another origin when all are taken.
  bool reserve();
  void wait(Waiter& waiter);
  void stop_waiting(Waiter& waiter);
  // A connection held by the caller, reusable for the next exchange with the origin once it has
  // stayed silent: after a bodiless answer, for the quiet period.
  void give_back(std::string_view origin, ConnectionPtr pooled, AnswerEnd last);
  // A connection to the origin carried bytes nobody asked for (the caller closes it): none of
  // the origin's connections is reused for a while.
  void unasked_bytes(std::string_view origin);
  // The caller closed its connection (or never opened one) and leaves its place.
  void release();
  // Streams on an HTTP/2 connection to the origin have ended: as many waiters for that origin
  // leave the line and look again, since no place may ever come free while it stays open.
  void stream_room(std::string_view origin, std::size_t streams);

  const PoolLimits& limits() const { return limits_; }
  std::size_t open() const { return open_; }
  std::size_t idle() const { return idle_.size(); }
  boost::asio::io_context& context() { return context_; }

 private:
  struct Kept {
    std::string origin;
    ConnectionPtr pooled;
    std::chrono::steady_clock::time_point since;
  };
  struct Quarantine {
    std::string origin;
    std::chrono::steady_clock::time_point until;
  };
  // Origins held out of reuse at once; beyond it the one that ends first is let go.
  static constexpr std::size_t kMaxQuarantined = 64;

  void reuse(std::string_view origin, ConnectionPtr pooled,
             std::chrono::steady_clock::time_point now);
  void close_idle(std::vector<Kept>::iterator it);
  // Closes a connection that leaves the pool unused, holding its origin to account for what it
  // heard.
  void retire(std::string origin, ConnectionPtr pooled, Silence heard);
  // The origin's quarantine, while it lasts (those that have ended are let go).
  Quarantine* quarantine_of(std::string_view origin, std::chrono::steady_clock::time_point now);
  void arm_sweep();
  void sweep();
  void arm_quiet();
  void end_quiet();

  boost::asio::io_context& context_;
  PoolLimits limits_;
  // The sweep's handler finds it null once the pool is gone.
  Lifeline<UpstreamPool> lifeline_;
  std::size_t open_ = 0;
  // Oldest first; reuse takes the most recent of an origin.
  std::vector<Kept> idle_;
  // Oldest first, so the first ends its quiet period first.
  std::vector<Kept> quiet_;
  std::vector<Quarantine> quarantined_;
  std::deque<Waiter*> waiting_;
  boost::asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
  boost::asio::steady_timer quiet_timer_;
  bool quiet_armed_ = false;
};

}  // namespace tvcr::forward
