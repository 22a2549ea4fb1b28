/*
 * Pins down which texts parse_unsigned accepts and which kind of error it gives for the others.
 * The result holds either the number or an error, so each row is checked on one side only. The
 * same rules are applied to a 16-bit and a 64-bit type, because the overflow limit follows from
 * the type.
 */
#include "settings/parse_int.hpp"

#include <gtest/gtest.h>

namespace tvcr::settings {
namespace {

TEST(ParseUnsigned, SyntaxAndRangeForPort) {
  using K = IntErrorKind;
  // kind matters only in rows without a value; K::Empty in the good rows is a filler. Overflow
  // depends on the value and not on the number of digits, so leading zeros are harmless. One plus
  // sign is accepted, but a sign alone is an invalid digit and not an empty text.
  const struct {
    const char* text;
    std::optional<std::uint16_t> value;
    K kind;
  } cases[] = {
      {"8080", 8080, K::Empty},
      {"+8080", 8080, K::Empty},
      {"08080", 8080, K::Empty},
      {"0", 0, K::Empty},
      {"65535", 65535, K::Empty},
      {"000000000065535", 65535, K::Empty},
      {"", {}, K::Empty},
      {"+", {}, K::InvalidDigit},
      {"-", {}, K::InvalidDigit},
      {"-0", {}, K::InvalidDigit},
      {" 8080", {}, K::InvalidDigit},
      {"8080 ", {}, K::InvalidDigit},
      {"++1", {}, K::InvalidDigit},
      {"0x10", {}, K::InvalidDigit},
      {"1e3", {}, K::InvalidDigit},
      {"65536", {}, K::PosOverflow},
      {"99999999999999999999999", {}, K::PosOverflow},
      // A bad character after an overflow still names the bad character.
      {"99999999x", {}, K::InvalidDigit},
      {"\xd9\xa1", {}, K::InvalidDigit},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  for (const auto& c : cases) {
    const auto got = parse_unsigned<std::uint16_t>(c.text);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().kind, c.kind) << c.text;
    }
  }
}

TEST(ParseUnsigned, FullWidthForWorkers) {
  // This is 2^64 - 1, the largest value that fits; one more must overflow instead of wrapping to
  // 0.
  EXPECT_EQ(*parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551616").error().kind,
            IntErrorKind::PosOverflow);
  // The minus sign is refused as a character, unlike strtoull, which would turn -1 into the
  // largest value.
  EXPECT_EQ(parse_unsigned<std::uint64_t>("-1").error().kind, IntErrorKind::InvalidDigit);
}

TEST(ParseUnsigned, DescriptionsNameTheKind) {
  EXPECT_NE(IntError{IntErrorKind::Empty}.describe().find("empty"), std::string_view::npos);
  EXPECT_NE(IntError{IntErrorKind::InvalidDigit}.describe().find("invalid digit"),
            std::string_view::npos);
  EXPECT_NE(IntError{IntErrorKind::PosOverflow}.describe().find("too large"),
            std::string_view::npos);
}

}  // namespace
}  // namespace tvcr::settings
