#include "forward/upstream_pool.hpp"

#include <algorithm>

namespace tvcr::forward {

UpstreamPool::UpstreamPool(boost::asio::io_context& context, PoolLimits limits)
    : context_(context),
      limits_(limits),
      self_(std::make_shared<UpstreamPool*>(this)),
      sweep_timer_(context) {}

UpstreamPool::~UpstreamPool() {
  *self_ = nullptr;
}

ConnectionPtr UpstreamPool::take_idle(std::string_view origin) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->origin != origin) continue;
    if (now - it->pooled->born >= limits_.max_lifetime || !it->pooled->silent()) {
      close_idle(it);
      continue;
    }
    ConnectionPtr pooled = std::move(it->pooled);
    idle_.erase(it);
    return pooled;
  }
  return nullptr;
}

bool UpstreamPool::reserve() {
  if (open_ < limits_.max_connections) {
    ++open_;
    return true;
  }
  if (idle_.empty()) return false;
  // The oldest idle connection, to an origin nobody asked for just now, leaves its place to
  // the caller (not to the line: the count stays as it is).
  idle_.erase(idle_.begin());  // closes it
  return true;
}

void UpstreamPool::wait(Waiter& waiter) {
  waiting_.push_back(&waiter);
}

void UpstreamPool::stop_waiting(Waiter& waiter) {
  const auto it = std::find(waiting_.begin(), waiting_.end(), &waiter);
  if (it != waiting_.end()) waiting_.erase(it);
}

void UpstreamPool::give_back(std::string_view origin, ConnectionPtr pooled) {
  const auto now = std::chrono::steady_clock::now();
  const bool expired = now - pooled->born >= limits_.max_lifetime;
  if (!waiting_.empty() && !expired && waiting_.front()->wanted_origin() == origin) {
    // The first in line wants this very origin: it takes the connection and its place.
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->on_connection_granted(std::move(pooled));
    return;
  }
  if (!waiting_.empty() || expired) {
    // The first in line wants another origin (or the connection is too old): the place goes
    // on, the connection does not.
    pooled.reset();
    release();
    return;
  }
  pooled->release_read_room();  // only an idle one gives it back: a waiter reads on at once
  idle_.push_back(Idle{std::string(origin), std::move(pooled), now});
  if (!sweep_armed_) arm_sweep();
}

void UpstreamPool::release() {
  if (!waiting_.empty()) {
    // The place goes straight to the first in line.
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->on_place_granted();
    return;
  }
  if (open_ > 0) --open_;
}

void UpstreamPool::stream_room(std::string_view origin, std::size_t streams) {
  std::vector<Waiter*> woken;
  for (auto it = waiting_.begin(); it != waiting_.end() && woken.size() < streams;) {
    if ((*it)->wanted_origin() == origin) {
      woken.push_back(*it);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  for (Waiter* waiter : woken) waiter->on_stream_room();
}

void UpstreamPool::close_idle(std::vector<Idle>::iterator it) {
  idle_.erase(it);  // closes it
  release();
}

void UpstreamPool::arm_sweep() {
  sweep_armed_ = true;
  sweep_timer_.expires_at(idle_.front().since + limits_.max_idle);
  sweep_timer_.async_wait([self = self_](const boost::system::error_code& ec) {
    if (ec || *self == nullptr) return;
    (*self)->sweep();
  });
}

void UpstreamPool::sweep() {
  sweep_armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty() && now - idle_.front().since >= limits_.max_idle) {
    close_idle(idle_.begin());
  }
  if (!idle_.empty()) arm_sweep();
}

}  // namespace tvcr::forward
