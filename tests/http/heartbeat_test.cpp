#include "http/heartbeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace tvcr::http {
namespace {

using namespace std::chrono_literals;

// Worker-like loops, each on its own thread, kept running until the fixture ends.
class Loops {
 public:
  explicit Loops(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto& c = contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(c->get_executor());
      threads_.emplace_back([ctx = c.get()] { ctx->run(); });
    }
  }
  ~Loops() {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }
  std::vector<boost::asio::io_context*> pointers() {
    std::vector<boost::asio::io_context*> out;
    for (auto& c : contexts_) out.push_back(c.get());
    return out;
  }
  boost::asio::io_context& operator[](std::size_t i) { return *contexts_[i]; }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs the home loop until `done` holds or the time is up.
template <typename Pred>
bool run_until(boost::asio::io_context& home, Pred done, std::chrono::milliseconds limit = 2s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    home.restart();
    home.run_for(5ms);
  }
  return done();
}

TEST(Heartbeat, RoundIsAnsweredOnlyWhenEveryLoopRanItsPing) {
  for (std::size_t n : {0u, 1u, 4u}) {
    SCOPED_TRACE(n);
    boost::asio::io_context home(1);
    Loops loops(n);
    Heartbeat beat(home, loops.pointers());
    int answers = 0;
    EXPECT_TRUE(beat.answered());  // nothing sent yet
    ASSERT_TRUE(beat.send([&] { ++answers; }));
    EXPECT_FALSE(beat.answered());
    EXPECT_FALSE(beat.send());  // one round at a time
    ASSERT_TRUE(run_until(home, [&] { return beat.answered(); }));
    EXPECT_EQ(answers, 1);
    // The next round works the same; its callback is not the first one's.
    ASSERT_TRUE(beat.send());
    ASSERT_TRUE(run_until(home, [&] { return beat.answered(); }));
    EXPECT_EQ(answers, 1);
  }
}

TEST(Heartbeat, StuckLoopKeepsTheRoundOutUntilItTurnsAgain) {
  boost::asio::io_context home(1);
  Loops loops(3);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Worker 1 is busy in one handler, as a worker caught in an endless loop would be.
  boost::asio::post(loops[1], [released] { released.wait(); });
  Heartbeat beat(home, loops.pointers());
  bool answered = false;
  ASSERT_TRUE(beat.send([&] { answered = true; }));
  EXPECT_FALSE(run_until(
      home, [&] { return beat.answered(); }, 300ms));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(beat.send());
  release.set_value();
  ASSERT_TRUE(run_until(home, [&] { return beat.answered(); }));
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace tvcr::http
