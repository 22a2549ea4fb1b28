#include "core/lifeline.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace tvcr {
namespace {

struct Owner {
  Lifeline<Owner> lifeline{this};
};

// A ticket finds its owner only while the owner lives and is at the same piece of work: a
// completion that outlives either is dropped, and a new epoch's tickets are unaffected by the
// old ones.
TEST(Lifeline, ATicketFindsItsOwnerOnlyWhileItLivesAndWithinItsEpoch) {
  auto owner = std::make_unique<Owner>();
  const auto first = owner->lifeline.ticket();
  EXPECT_EQ(first.get(), owner.get());

  owner->lifeline.next_epoch();
  const auto second = owner->lifeline.ticket();
  EXPECT_EQ(first.get(), nullptr) << "a completion of the work before";
  EXPECT_EQ(second.get(), owner.get());

  owner.reset();
  EXPECT_EQ(second.get(), nullptr) << "the owner is gone";
  EXPECT_EQ(first.get(), nullptr);
}

}  // namespace
}  // namespace tvcr
