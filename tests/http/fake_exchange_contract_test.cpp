// The forwarder's test double holds the same contract as the real connection: the handlers of
// exchange_contract_test.cpp, run against it, hear nothing after the end, and what they call
// after the end is ignored.
#include <gtest/gtest.h>

#include "../forward/fake_exchange.hpp"
#include "scenarios.hpp"

namespace tvcr::http::testing {
namespace {

using forward::testing::FakeExchange;
using forward::testing::make_head;
using forward::testing::run_until;

TEST(FakeExchangeContract, NoListenerCallAfterTheEndAndLateCallsAreIgnored) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<Scenario>()> scenario;
    bool cancel_after_first_read;
    bool late_calls;             // the handler pokes the exchange after its end
    const char* body = nullptr;  // what the browser gets, where it matters
  } cases[] = {
      {"early relayed answer during an upload", make<EarlyRelayedAnswer>(), false, true},
      {"early respond during an upload", make<EarlyRespond>(), false, true},
      {"respond inside start", make<RespondInStart>(), false, false},
      {"fail in the middle of the body", make<FailMidBody>(), false, true},
      {"browser vanishes mid-upload", make<ReadForever>(), true, false},
      {"last bytes given with the end", make<LastBytesWithTheEnd>(), false, false, "tail"},
      {"whole body, then a streamed answer", make<ReadAllThenAnswer>(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context context;
    Journal journal;
    FakeExchange fake(context, make_head("POST", "/api/v1/upload", {{"Content-Length", "3000"}}));
    fake.set_body(std::vector<std::string>(30, std::string(100, 'u')));
    auto scenario = c.scenario();
    scenario->journal = &journal;
    auto listener = std::make_unique<ScriptedListener>(fake, std::move(scenario));
    ScriptedListener* raw = listener.get();
    fake.attach(std::move(listener));
    journal.add("start");
    raw->scenario().start(fake);
    if (c.cancel_after_first_read) {
      ASSERT_TRUE(run_until(context, [&] { return count_of(journal.events(), "read") > 0; }));
      fake.cancel();
    }
    EXPECT_TRUE(run_until(context, [&] { return count_of(journal.events(), "destroyed") > 0; }));
    context.restart();
    context.run_for(std::chrono::milliseconds(50));
    const auto events = journal.events();
    EXPECT_FALSE(any_late(events)) << ::testing::PrintToString(events);
    EXPECT_EQ(count_of(events, "destroyed"), 1u);
    EXPECT_EQ(fake.body.find("late"), std::string::npos);
    EXPECT_NE(fake.responded_body, "late");
    if (c.body) {
      EXPECT_EQ(fake.body, c.body);
    }
    if (c.late_calls) {
      EXPECT_FALSE(fake.ignored.empty());
    }
  }
}

}  // namespace
}  // namespace tvcr::http::testing
