/*
 * Counts a round down across threads: send sets the counter and posts the pings, and the last ping
 * posts back to the home loop, which alone touches the state and the callback.
 */
#include "http/heartbeat.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace tvcr::http {

Heartbeat::Heartbeat(boost::asio::io_context& home, std::vector<boost::asio::io_context*> loops)
    : home_(home), loops_(std::move(loops)) {}

bool Heartbeat::send(std::function<void()> on_answered) {
  if (state_ == State::Out) return false;
  state_ = State::Out;
  on_answered_ = std::move(on_answered);
  // With no loops nothing would count down, so the home loop answers its own round.
  if (loops_.empty()) {
    pending_.store(1, std::memory_order_relaxed);
    boost::asio::post(home_, [this] { on_ping(); });
    return true;
  }
  // Stored before the first post, since a ping may run at once on another thread.
  pending_.store(loops_.size(), std::memory_order_relaxed);
  for (auto* loop : loops_) boost::asio::post(*loop, [this] { on_ping(); });
  return true;
}

// On a worker's loop: the last loop to answer reports back to the home loop.
void Heartbeat::on_ping() {
  // fetch_sub returns the earlier value: with three loops the pings see 3, 2 and 1, and the last
  // goes on.
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) > 1) return;
  boost::asio::post(home_, [this] {
    state_ = State::Answered;
    // Moved out before the call, so the callback may itself send the next round.
    if (auto then = std::exchange(on_answered_, {})) then();
  });
}

}  // namespace tvcr::http
