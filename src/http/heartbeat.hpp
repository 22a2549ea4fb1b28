#pragma once
// Proof that every worker's event loop still turns: a round posts one ping to each loop and is
// answered when all of them have run. A loop stuck in a handler never answers, so its round
// stays out and the supervisor stops hearing that the server is alive.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <vector>

namespace tvcr::http {

class Heartbeat {
 public:
  // `home` runs the answers (the accept thread's loop); `loops` are the workers' loops. All of
  // them outlive the Heartbeat's pings (the server joins the workers before destroying it).
  Heartbeat(boost::asio::io_context& home, std::vector<boost::asio::io_context*> loops);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // On the home loop. Sends a round unless one is still out (returns false then): at most one
  // round is ever out, so a late answer can only be the answer to that round. `on_answered`
  // runs on the home loop once every loop has answered.
  bool send(std::function<void()> on_answered = {});
  // True when no round is out: every loop answered the last one (or none was sent).
  bool answered() const { return state_ != State::Out; }

 private:
  enum class State { Idle, Out, Answered };
  void on_ping();

  boost::asio::io_context& home_;
  std::vector<boost::asio::io_context*> loops_;
  State state_ = State::Idle;
  std::atomic<std::size_t> pending_{0};
  std::function<void()> on_answered_;
};

}  // namespace tvcr::http
