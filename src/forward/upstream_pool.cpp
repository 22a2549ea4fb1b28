#include "forward/upstream_pool.hpp"

#include <algorithm>

#include "log/log.hpp"

namespace tvcr::forward {

namespace {

constexpr std::string_view kLogTarget = "tal_vessa_console_runner::forward";

}  // namespace

UpstreamPool::UpstreamPool(boost::asio::io_context& context, PoolLimits limits)
    : context_(context),
      limits_(limits),
      lifeline_(this),
      sweep_timer_(context),
      quiet_timer_(context) {}

UpstreamPool::~UpstreamPool() {
  lifeline_.cut();
}

ConnectionPtr UpstreamPool::take_idle(std::string_view origin) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->origin != origin) continue;
    if (now - it->pooled->born >= limits_.max_lifetime) {
      close_idle(it);
      continue;
    }
    switch (it->pooled->silent()) {
      case Silence::Silent: {
        ConnectionPtr pooled = std::move(it->pooled);
        idle_.erase(it);
        return pooled;
      }
      case Silence::Closed:
        close_idle(it);
        continue;
      case Silence::Unasked:
        close_idle(it);
        unasked_bytes(origin);  // and the origin's other kept connections go too
        return nullptr;
    }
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

void UpstreamPool::give_back(std::string_view origin, ConnectionPtr pooled, AnswerEnd last) {
  const auto now = std::chrono::steady_clock::now();
  if (now - pooled->born >= limits_.max_lifetime || quarantine_of(origin, now) != nullptr) {
    // The place goes on, the connection does not.
    pooled.reset();
    release();
    return;
  }
  if (last == AnswerEnd::Bodiless) {
    // The place stays taken while the connection is quiet; whoever waits for it is served
    // when the period ends.
    pooled->acknowledge_now();
    quiet_.push_back(Kept{std::string(origin), std::move(pooled), now});
    if (!quiet_armed_) arm_quiet();
    return;
  }
  reuse(origin, std::move(pooled), now);
}

void UpstreamPool::reuse(std::string_view origin, ConnectionPtr pooled,
                         std::chrono::steady_clock::time_point now) {
  if (!waiting_.empty() && waiting_.front()->wanted_origin() == origin) {
    // The first in line wants this very origin: it takes the connection and its place.
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->on_connection_granted(std::move(pooled));
    return;
  }
  if (!waiting_.empty()) {
    // The first in line wants another origin: the place goes on, the connection does not.
    pooled.reset();
    release();
    return;
  }
  pooled->release_read_room();  // only an idle one gives it back: a waiter reads on at once
  idle_.push_back(Kept{std::string(origin), std::move(pooled), now});
  if (!sweep_armed_) arm_sweep();
}

void UpstreamPool::unasked_bytes(std::string_view origin) {
  // `origin` is the caller's own text: the kept connections closed below may hold the same.
  const auto now = std::chrono::steady_clock::now();
  if (Quarantine* held = quarantine_of(origin, now)) {
    held->until = now + limits_.lie_quarantine;  // still at it: the period starts again
  } else {
    if (quarantined_.size() >= kMaxQuarantined) {
      quarantined_.erase(std::min_element(
          quarantined_.begin(), quarantined_.end(),
          [](const Quarantine& a, const Quarantine& b) { return a.until < b.until; }));
    }
    quarantined_.push_back(Quarantine{std::string(origin), now + limits_.lie_quarantine});
    log::warn(kLogTarget,
              "upstream {} sent bytes after the end of an answer; its connections are not "
              "reused for {} s",
              origin,
              std::chrono::duration_cast<std::chrono::seconds>(limits_.lie_quarantine).count());
  }
  // Its kept connections were kept on the same trust: they close now, and their places go on.
  const auto of_origin = [origin](const Kept& kept) { return kept.origin == origin; };
  for (std::size_t n = std::erase_if(idle_, of_origin) + std::erase_if(quiet_, of_origin); n > 0;
       --n) {
    release();
  }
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

void UpstreamPool::close_idle(std::vector<Kept>::iterator it) {
  idle_.erase(it);  // closes it
  release();
}

void UpstreamPool::retire(std::string origin, ConnectionPtr pooled, Silence heard) {
  pooled.reset();
  release();
  if (heard == Silence::Unasked) unasked_bytes(origin);
}

UpstreamPool::Quarantine* UpstreamPool::quarantine_of(std::string_view origin,
                                                      std::chrono::steady_clock::time_point now) {
  if (quarantined_.empty()) return nullptr;
  std::erase_if(quarantined_, [now](const Quarantine& q) { return q.until <= now; });
  const auto it = std::find_if(quarantined_.begin(), quarantined_.end(),
                               [origin](const Quarantine& q) { return q.origin == origin; });
  return it == quarantined_.end() ? nullptr : &*it;
}

void UpstreamPool::arm_sweep() {
  sweep_armed_ = true;
  sweep_timer_.expires_at(idle_.front().since + limits_.max_idle);
  sweep_timer_.async_wait([ticket = lifeline_.ticket()](const boost::system::error_code& ec) {
    auto* self = ticket.get();
    if (ec || self == nullptr) return;
    self->sweep();
  });
}

void UpstreamPool::sweep() {
  sweep_armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!idle_.empty() && now - idle_.front().since >= limits_.max_idle) {
    Kept gone = std::move(idle_.front());
    idle_.erase(idle_.begin());
    const Silence heard = gone.pooled->silent();
    retire(std::move(gone.origin), std::move(gone.pooled), heard);
  }
  if (!idle_.empty()) arm_sweep();
}

// Every quiet period is as long, so the oldest ends first and one timer serves them all.
void UpstreamPool::arm_quiet() {
  quiet_armed_ = true;
  quiet_timer_.expires_at(quiet_.front().since + kQuietPeriod);
  quiet_timer_.async_wait([ticket = lifeline_.ticket()](const boost::system::error_code& ec) {
    auto* self = ticket.get();
    if (ec || self == nullptr) return;
    self->end_quiet();
  });
}

void UpstreamPool::end_quiet() {
  quiet_armed_ = false;
  const auto now = std::chrono::steady_clock::now();
  while (!quiet_.empty() && now - quiet_.front().since >= kQuietPeriod) {
    Kept done = std::move(quiet_.front());
    quiet_.erase(quiet_.begin());
    const Silence heard = done.pooled->silent();
    if (heard == Silence::Silent) {
      reuse(done.origin, std::move(done.pooled), now);
    } else {
      retire(std::move(done.origin), std::move(done.pooled), heard);
    }
  }
  if (!quiet_.empty()) arm_quiet();
}

}  // namespace tvcr::forward
