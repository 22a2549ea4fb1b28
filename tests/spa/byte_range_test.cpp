/*
 * Passes Range header values and file lengths to first_satisfiable_range and checks either the
 * range it yields, given as a first offset and a length, or the error it returns. One table holds
 * values that must be served, a second those that must be refused, and the last test works at the
 * largest 64-bit length. The rows share no state, so their order does not matter.
 */
#include "spa/byte_range.hpp"

#include <gtest/gtest.h>

namespace tvcr::spa {
namespace {

// Complementing zero sets all 64 bits, which gives 18446744073709551615, the largest value of the
// type.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

TEST(FirstSatisfiableRange, ServesTheFirstRangeWithinTheFile) {
  const struct {
    std::string_view value;
    std::uint64_t file_length;
    std::uint64_t first, length;
  } cases[] = {
      {"bytes=0-99", 1000, 0, 100},
      {"bytes=0-0", 1, 0, 1},
      {"bytes=10-", 100, 10, 90},
      {"bytes=-10", 100, 90, 10},
      {"bytes=-1000", 100, 0, 100},    // suffix clamped to the file
      {"bytes=50-5000", 100, 50, 50},  // last clamped to the end
      {"bytes=99-99", 100, 99, 1},
      {"bytes=0-18446744073709551615", 10, 0, 10},
      {"bytes=1-2,5-6", 100, 1, 2},       // only the first
      {"bytes=200-300, 7-8", 100, 7, 2},  // ranges past the end are dropped
      {"bytes=-0, 3-4", 100, 3, 2},       // an empty suffix overlaps nothing
      {"bytes= 1 - 2 ", 100, 1, 2},
      {"bytes=,1-2,", 100, 1, 2},  // empty list elements are allowed
      {"bytes=\t4-5", 100, 4, 2},
  };
  // Both ends of a range count, so 0-99 has length 99 - 0 + 1 = 100, while the suffix -10 of 100
  // bytes starts at 100 - 10 = 90.
  for (const auto& c : cases) {
    const auto range = first_satisfiable_range(c.value, c.file_length);
    // This check is fatal because the lines below dereference range, which holds no value after a
    // refusal.
    ASSERT_TRUE(range) << c.value;
    EXPECT_EQ(range->first, c.first) << c.value;
    EXPECT_EQ(range->length, c.length) << c.value;
  }
}

TEST(FirstSatisfiableRange, Refusals) {
  using enum RangeError;
  const struct {
    std::string_view value;
    std::uint64_t file_length;
    RangeError error;
  } cases[] = {
      {"bytes=100-", 100, NotSatisfiable},
      {"bytes=5000-", 100, NotSatisfiable},
      {"bytes=0-1", 0, NotSatisfiable},
      {"bytes=-5", 0, NotSatisfiable},
      {"bytes=-0", 100, NotSatisfiable},
      {"bytes=5-4", 100, NotSatisfiable},
      {"bytes=0-1,5-4", 100, NotSatisfiable},  // one malformed range spoils the set
      {"bytes=abc", 100, NotSatisfiable},
      {"bytes=1", 100, NotSatisfiable},
      {"bytes=-", 100, NotSatisfiable},
      {"bytes=1-2-3", 100, NotSatisfiable},
      {"bytes=+1-2", 100, NotSatisfiable},
      {"bytes=0x1-2", 100, NotSatisfiable},
      {"bytes=18446744073709551616-", 100, NotSatisfiable},  // overflow
      {"bytes=", 100, NotSatisfiable},
      {"bytes=,", 100, NotSatisfiable},
      {"", 100, NotSatisfiable},
      {"Bytes=0-1", 100, NotSatisfiable},
      {"bytes =0-1", 100, NotSatisfiable},
      {"items=0-1", 100, NotSatisfiable},
      {"bytes=0-1\x80", 100, NotVisibleAscii},
      {"bytes=0-1\r\n", 100, NotVisibleAscii},
      {std::string_view("bytes=0\0-1", 10), 100, NotVisibleAscii},
      {"bytes=\x7f", 100, NotVisibleAscii},
  };
  for (const auto& c : cases) {
    const auto range = first_satisfiable_range(c.value, c.file_length);
    ASSERT_FALSE(range) << c.value;
    EXPECT_EQ(range.error(), c.error) << c.value;
  }
}

TEST(FirstSatisfiableRange, HugeFileHasNoOverflow) {
  // The last byte lies at kMax - 1, and first + length comes to exactly kMax, which still fits in
  // 64 bits.
  const auto range = first_satisfiable_range("bytes=-1", kMax);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, kMax - 1);
  EXPECT_EQ(range->length, 1u);
}

}  // namespace
}  // namespace tvcr::spa
