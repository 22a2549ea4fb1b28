/*
 * Checks UTF-8 validation, lossy conversion and error wording on raw byte strings. Validation
 * reports how many leading bytes are valid and how long the bad sequence is; no length means that
 * the input ended inside a sequence.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace tvcr::utf8 {
namespace {

TEST(Utf8Validate, ReportsPrefixAndSequenceLength) {
  const struct {
    std::string_view bytes;
    std::optional<std::size_t> valid_up_to;  // none: valid
    std::optional<std::size_t> error_len;
  } cases[] = {
      {"", {}, {}},
      {"plain ascii", {}, {}},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {}, {}},
      {"ab\xff", 2, 1},
      {"ab\xc0\xaf", 2, 1},              // overlong lead byte
      {"a\xe0\x80\xaf", 1, 1},           // overlong three-byte form
      {"a\xed\xa0\x80", 1, 1},           // surrogate
      {"a\xf4\x90\x80\x80", 1, 1},       // above U+10FFFF
      {"a\xe2\x82z", 1, 2},              // good lead, good second, bad third
      {"a\xf0\x9f\x98z", 1, 3},
      {"a\xe2\x82", 1, std::nullopt},    // ends inside a sequence
      {"a\xf0", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto err = validate(c.bytes);
    // ASSERT leaves the test on a mismatch, so valid_up_to is dereferenced below only when it
    // holds a value.
    ASSERT_EQ(err.has_value(), c.valid_up_to.has_value()) << c.bytes;
    if (err) {
      EXPECT_EQ(err->valid_up_to, *c.valid_up_to) << c.bytes;
      EXPECT_EQ(err->error_len, c.error_len) << c.bytes;
    }
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  // The literal is split because "b" is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(to_lossy("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // The two good bytes of the broken sequence become one U+FFFD, and "z" survives.
  EXPECT_EQ(to_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(to_lossy("\xf0\x9f"), "\xef\xbf\xbd");
  EXPECT_EQ(to_lossy("ok\xc3\xa9"), "ok\xc3\xa9");
}

TEST(Utf8Describe, NamesLengthsOrIncompleteness) {
  EXPECT_EQ(describe({6, 1}), "invalid utf-8 sequence of 1 bytes from index 6");
  EXPECT_EQ(describe({6, std::nullopt}), "incomplete utf-8 byte sequence from index 6");
}

}  // namespace
}  // namespace tvcr::utf8
