/*
 * Tests DeadlineList with hooks that record when they fire. All hooks of a list share the delay
 * given to its constructor, so the order of arming is the order of firing. Arming a hook again
 * moves it to the back, and arming it in another list takes it out of the first. Callbacks run
 * only while the test runs the io_context.
 */
#include "http/deadline_list.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace tvcr::http {
namespace {

using namespace std::chrono_literals;

// The probes of a test append to one vector, so it shows both which fired and in what order.
struct Probe : DeadlineHook {
  std::vector<int>* fired;
  int id;
  Probe(std::vector<int>* f, int i) : fired(f), id(i) {}
  void on_deadline() override { fired->push_back(id); }
};

TEST(DeadlineList, FiresInArmingOrderAndHonoursRearmAndDisarm) {
  boost::asio::io_context context;
  DeadlineList list(context, 30ms);
  std::vector<int> fired;
  Probe a(&fired, 1), b(&fired, 2), c(&fired, 3);
  list.arm(a);
  list.arm(b);
  list.arm(c);
  list.arm(a);              // moved behind c
  DeadlineList::disarm(b);  // never fires
  context.run_for(200ms);
  EXPECT_EQ(fired, (std::vector<int>{3, 1}));
}

TEST(DeadlineList, AThrowingHookLeavesTheOthersTheirDeadlines) {
  struct Thrower : DeadlineHook {
    void on_deadline() override { throw std::runtime_error("hook failed"); }
  };
  boost::asio::io_context context;
  DeadlineList list(context, 20ms);
  std::vector<int> fired;
  Thrower bad;
  Probe a(&fired, 1), b(&fired, 2);
  list.arm(bad);
  list.arm(a);
  // The context is not running here, so the first two hooks are both overdue when b is armed, and
  // a is already waiting behind the hook that throws.
  std::this_thread::sleep_for(30ms);
  list.arm(b);  // due later than the others
  int thrown = 0;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    try {
      // The exception leaves run_for, and calling it again resumes the context. The list must have
      // kept its timer going for the remaining hooks to fire.
      context.run_for(until - std::chrono::steady_clock::now());
    } catch (const std::runtime_error&) {
      ++thrown;
    }
  }
  EXPECT_EQ(thrown, 1);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(DeadlineList, HookMovesBetweenLists) {
  boost::asio::io_context context;
  DeadlineList slow(context, 10s), fast(context, 20ms);
  std::vector<int> fired;
  Probe a(&fired, 1);
  slow.arm(a);
  fast.arm(a);
  context.run_for(100ms);
  EXPECT_EQ(fired, (std::vector<int>{1}));
  slow.cancel();
}

}  // namespace
}  // namespace tvcr::http
