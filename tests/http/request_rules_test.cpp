// The socket-free decisions of a request: keep-alive, the answer's body, 100 Continue, the
// bounds of a thrown-away body, what follows an answer; and the request's transition tables.
#include "http/request_rules.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

#include "http/request.hpp"

namespace tvcr::http {
namespace {

// Each row after the first two sets one fact against a client that wants to keep the connection,
// so a rule that ignores that fact fails on exactly its row.
TEST(RequestRules, KeepAliveNeedsEveryFact) {
  const PersistenceFacts open{.client_keeps = true};
  struct Case {
    const char* name;
    PersistenceFacts facts;
    bool keep;
  } cases[] = {
      {"client keeps, nothing against", open, true},
      {"client asked to close (1.1 close, 1.0 default)", {}, false},
      {"server draining", {.client_keeps = true, .draining = true}, false},
      {"protocol error answer", {.client_keeps = true, .refused = true}, false},
      {"body not read to its end", {.client_keeps = true, .body_unread = true}, false},
      {"answer ends with the connection", {.client_keeps = true, .until_close = true}, false},
      {"head already said close", {.client_keeps = true, .close_announced = true}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_alive(c.facts), c.keep) << c.name;
}

// The version is written as two digits, 11 for HTTP/1.1 and 10 for HTTP/1.0. Keeping is the
// default in 1.1 and needs no field, while a 1.0 client must be told explicitly; closing is the
// same for both.
TEST(RequestRules, PersistenceFieldFollowsVersion) {
  EXPECT_EQ(persistence_field(true, 11), Persistence::KeepAlive);
  EXPECT_EQ(persistence_field(true, 10), Persistence::KeepAliveExplicit);
  EXPECT_EQ(persistence_field(false, 11), Persistence::Close);
  EXPECT_EQ(persistence_field(false, 10), Persistence::Close);
}

// The two answers differ only for HEAD: a 200 or 405 may still state its length, yet no body bytes
// follow. The 199 row shows that the whole 1xx range is bodiless, not just the known codes.
TEST(RequestRules, BodilessAnswers) {
  struct Case {
    unsigned status;
    bool head_request;
    bool has_body;  // the status allows a body (and its length)
    bool carries;   // body bytes go out
  } cases[] = {
      {200, false, true, true},   {200, true, true, false},   {206, false, true, true},
      {100, false, false, false}, {101, false, false, false}, {204, false, false, false},
      {304, false, false, false}, {304, true, false, false},  {404, false, true, true},
      {405, true, true, false},   {500, false, true, true},   {199, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_has_body(c.status), c.has_body) << c.status;
    EXPECT_EQ(answer_carries_body(c.status, c.head_request), c.carries)
        << c.status << (c.head_request ? " HEAD" : "");
  }
}

// All three conditions must hold: version 1.1, the whole expectation matched regardless of case,
// and no body byte received yet. Each refusing row breaks one of them.
TEST(RequestRules, ContinueOnlyForAClientThatWaits) {
  struct Case {
    const char* name;
    unsigned version;
    std::string_view expect;
    bool bytes_came;
    bool awaits;
  } cases[] = {
      {"HTTP/1.1 expectation, nothing sent", 11, "100-continue", false, true},
      {"letter case is free", 11, "100-Continue", false, true},
      {"body already on its way", 11, "100-continue", true, false},
      {"HTTP/1.0 knows no interim answers", 10, "100-continue", false, false},
      {"no expectation", 11, "", false, false},
      {"another expectation", 11, "200-ok", false, false},
      {"not a prefix match", 11, "100-continue-please", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(awaits_continue(c.version, c.expect, c.bytes_came), c.awaits) << c.name;
  }
}

TEST(RequestRules, StaticBodyIsNeverInvited) {
  EXPECT_EQ(static_body(false, false), StaticBody::None);
  // An Expect on a request without a body changes nothing.
  EXPECT_EQ(static_body(false, true), StaticBody::None);
  // Without an Expect the body is coming anyway and has to be read away; with one the client is
  // still holding it back, so the final answer can go out in place of a 100.
  EXPECT_EQ(static_body(true, false), StaticBody::Discard);
  EXPECT_EQ(static_body(true, true), StaticBody::AnswerAtOnce);
}

// The bound itself is still allowed: at 1024 discarded bytes reading goes on, at 1025 it is given
// up. A finished body is answered whatever the count, as the second row shows.
TEST(RequestRules, DiscardBounds) {
  constexpr std::uint64_t kBound = 1024;
  struct Case {
    bool body_done;
    std::uint64_t discarded;
    DiscardStep step;
  } cases[] = {
      {true, 0, DiscardStep::Answer},
      {true, kBound + 1, DiscardStep::Answer},
      {false, 0, DiscardStep::Read},
      {false, kBound, DiscardStep::Read},
      {false, kBound + 1, DiscardStep::GiveUp},
      {false, 10 * kBound, DiscardStep::GiveUp},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(discard_step(c.body_done, c.discarded, kBound), c.step)
        << c.body_done << " " << c.discarded;
  }
}

TEST(RequestRules, AfterAnswerAndPipelining) {
  EXPECT_EQ(after_answer(false, false), AfterAnswer::Close);
  // Pipelined bytes of a connection that closes are never parsed.
  EXPECT_EQ(after_answer(false, true), AfterAnswer::Close);
  // Once the connection is kept, bytes already received decide: they are parsed at once, as
  // waiting for the socket could stall a request that is already here.
  EXPECT_EQ(after_answer(true, true), AfterAnswer::Parse);
  EXPECT_EQ(after_answer(true, false), AfterAnswer::WaitIdle);
}

// The first argument tells whether this is the connection's first request, the second whether
// bytes of a request have come. Either one earns an answer; an idle kept connection gets none.
TEST(RequestRules, HeadTimeout) {
  EXPECT_TRUE(answers_head_timeout(true, false));    // connected, sent nothing
  EXPECT_TRUE(answers_head_timeout(false, true));    // a later request begun
  EXPECT_FALSE(answers_head_timeout(false, false));  // idle keep-alive
}

TEST(RequestPhases, EveryRouteThroughTheTableIsAllowed) {
  using P = Phase;
  // The first phase of each route is entered from a fresh Request, so these are also the allowed
  // ways to begin.
  const std::initializer_list<P> routes[] = {
      {P::Answering, P::Ended},
      {P::Refusing, P::Ended},
      {P::Discarding, P::Answering, P::Ended},
      {P::Discarding, P::Refusing, P::Ended},
      {P::Exchanging, P::Ended},
  };
  for (const auto& route : routes) {
    Request r;
    // A step outside the table ends the process, so getting through the loop is itself the check.
    for (const P p : route) r.enter(p);
    EXPECT_EQ(r.phase(), P::Ended);
  }
  // The body's state is separate from the phase: it moves here on a request that never entered
  // one. Reading and Idle may alternate until Ended.
  Request r;
  for (const BodyRead b : {BodyRead::Reading, BodyRead::Idle, BodyRead::Reading, BodyRead::Ended}) {
    r.enter_body(b);
  }
  EXPECT_EQ(r.body(), BodyRead::Ended);
}

// An API request's exchange: every route an exchange takes is in its table, and the steps that
// would answer twice, answer after the end or write before a head are not.
TEST(ExchangePhases, TheTableHoldsEveryRouteAndNoOtherStep) {
  using P = ExchangePhase;
  // The table gives the allowed next phases as a set of bits, and steps() turns the target into
  // its bit; an overlap means the step is allowed.
  const auto allowed = [](P from, P to) { return (next_exchange_phases(from) & steps(to)) != 0; };
  // A write returns to Streaming before the next write or the finish can begin, but the exchange
  // may end from Writing directly. Ended leads back to Idle, from where the next exchange opens.
  const std::initializer_list<P> routes[] = {
      {P::Idle, P::Open, P::Responding, P::Ended, P::Idle},
      {P::Idle, P::Open, P::Ended, P::Idle},
      {P::Idle, P::Open, P::Streaming, P::Finishing, P::Ended, P::Idle},
      {P::Idle, P::Open, P::Streaming, P::Writing, P::Streaming, P::Writing, P::Streaming,
       P::Finishing, P::Ended},
      {P::Idle, P::Open, P::Streaming, P::Writing, P::Ended},
  };
  for (const auto& route : routes) {
    // Checks neighbouring pairs, so a route of four phases gives three steps; stopping one short
    // keeps at + 1 inside the list.
    for (auto at = route.begin(); at + 1 != route.end(); ++at) {
      EXPECT_TRUE(allowed(*at, *(at + 1))) << static_cast<int>(*at) << static_cast<int>(at[1]);
    }
  }
  // Needed beside the routes, since a table that allowed everything would pass those.
  const std::pair<P, P> forbidden[] = {
      {P::Idle, P::Streaming},       {P::Open, P::Writing},    {P::Open, P::Finishing},
      {P::Streaming, P::Responding}, {P::Writing, P::Writing}, {P::Writing, P::Finishing},
      {P::Finishing, P::Streaming},  {P::Responding, P::Open}, {P::Ended, P::Open},
      {P::Ended, P::Streaming},
  };
  for (const auto& [from, to] : forbidden) {
    EXPECT_FALSE(allowed(from, to)) << static_cast<int>(from) << static_cast<int>(to);
  }
}

// EXPECT_DEATH runs each block in a child process and looks for the text in its error output. The
// text does not tell which step died, so the steps before the last must be allowed ones, or the
// test would pass for the wrong reason.
TEST(RequestPhasesDeathTest, StepsOutsideTheTableAreInvariantFailures) {
  EXPECT_DEATH(
      {
        Request r;
        r.enter(Phase::Ended);  // never begun
      },
      "request phase");
  EXPECT_DEATH(
      {
        Request r;
        r.enter(Phase::Answering);
        r.enter(Phase::Exchanging);  // a static answer never becomes an exchange
      },
      "request phase");
  EXPECT_DEATH(
      {
        Request r;
        r.enter(Phase::Answering);
        r.enter(Phase::Ended);
        r.enter(Phase::Ended);  // an answer ends once
      },
      "request phase");
  // Expects a different text from the blocks above, so a failure in the phase table cannot pass
  // for one in the body's table.
  EXPECT_DEATH(
      {
        Request r;
        r.enter_body(BodyRead::Ended);
        r.enter_body(BodyRead::Reading);  // nothing is read after the end
      },
      "request body");
}

}  // namespace
}  // namespace tvcr::http
