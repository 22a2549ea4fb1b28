#pragma once
// A worker's cleartext connections to upstream origins, kept open between exchanges: at most
// `max_connections` open (in use and idle together); an idle one is closed after `max_idle`,
// and is not reused past `max_lifetime`, nor once the upstream has closed it or sent anything
// (bytes after the end of an answer belong to no request of ours).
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
  // A connection held by the caller, reusable for the next exchange with the origin.
  void give_back(std::string_view origin, ConnectionPtr pooled);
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
  struct Idle {
    std::string origin;
    ConnectionPtr pooled;
    std::chrono::steady_clock::time_point since;
  };
  void close_idle(std::vector<Idle>::iterator it);
  void arm_sweep();
  void sweep();

  boost::asio::io_context& context_;
  PoolLimits limits_;
  // The sweep's handler finds it null once the pool is gone.
  std::shared_ptr<UpstreamPool*> self_;
  std::size_t open_ = 0;
  // Oldest first; reuse takes the most recent of an origin.
  std::vector<Idle> idle_;
  std::deque<Waiter*> waiting_;
  boost::asio::steady_timer sweep_timer_;
  bool sweep_armed_ = false;
};

}  // namespace tvcr::forward
