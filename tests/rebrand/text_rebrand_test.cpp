/*
 * Covers the text side of rebranding: Rebrander with its ordered replacements, the quick scan for
 * any pattern, the plain replace_all, and check_utf8. The two yes-or-no answers matter as much as
 * the text: apply reports whether the result differs from the input, while replace_all reports
 * whether the pattern occurred. The scan and the UTF-8 check are compared over many generated
 * inputs, since their edge cases depend on where in the text a sequence falls.
 */
#include "rebrand/text_rebrand.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tvcr::rebrand {
namespace {

TEST(Rebrander, AppliesTheThreeReplacementsInOrder) {
  // The order is the plain name, the encoded name, then the title, and each step sees the output
  // of the one before. Brand "My Tal%20Vessa" turns "Tal Vessa" into itself in step 1, and step 2
  // then replaces the encoded name inside it, giving "My My Tal%20Vessa". Likewise brand "Console"
  // creates in step 1 the very title that the last step extends. Within one step the inserted text
  // is not scanned again, so "Tal Vessa 2" does not grow.
  const struct {
    const char* name;
    std::string brand, in, out;
  } cases[] = {
      {"plain", "Acme", "<title>Console</title><h1>Tal Vessa</h1><a href=\"x?n=Tal%20Vessa\">",
       "<title>Acme Console</title><h1>Acme</h1><a href=\"x?n=Acme\">"},
      {"empty brand", "", "<title>Console</title>Tal Vessa|Tal%20Vessa",
       "<title> Console</title>|"},
      {"brand with a space", "Big Co", "a=Tal%20Vessa", "a=Big Co"},
      {"adjacent", "X", "Tal VessaTal Vessa", "XX"},
      {"brand holds the encoded name", "My Tal%20Vessa", "Tal Vessa", "My My Tal%20Vessa"},
      {"brand holds the product name", "Tal Vessa 2", "Tal Vessa", "Tal Vessa 2"},
      {"title made by step 1", "Console", "<title>Tal Vessa</title>",
       "<title>Console Console</title>"},
      {"other cases and spacing", "X",
       "tal vessa TAL VESSA Tal  Vessa <title> Console</title> <title lang=en>Console</title> "
       "<TITLE>Console</TITLE> Tal%20vessa",
       "tal vessa TAL VESSA Tal  Vessa <title> Console</title> <title lang=en>Console</title> "
       "<TITLE>Console</TITLE> Tal%20vessa"},
      {"multibyte around", "Ünïcode", "«Tal Vessa»", "«Ünïcode»"},
  };
  for (const auto& c : cases) {
    Rebrander rebrander(c.brand);
    // Starting with old content shows that a change replaces the buffer instead of appending to
    // it.
    std::string out = "stale";
    const bool changed = rebrander.apply(c.in, out);
    EXPECT_EQ(changed, c.in != c.out) << c.name;
    if (changed) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

TEST(Rebrander, ReplacementsThatChangeNothingReportNoChange) {
  // A match is found here, but it is replaced by itself, so the answer has to come from the
  // content and not from the match.
  Rebrander same("Tal Vessa");
  std::string out;
  EXPECT_FALSE(same.apply("<p>Tal Vessa</p>", out));
  EXPECT_FALSE(same.apply("", out));
}

TEST(ContainsAnyPattern, FindsEachPatternAtEveryOffsetAndRejectsNearMisses) {
  // Filler full of the bytes the scan keys on, so that candidates abound.
  const std::string filler = "T<VC aTV<C TalVessa <titleConsole Tal%20Vess <title>Consol";
  for (const std::string pattern : {"Tal Vessa", "Tal%20Vessa", "<title>Console</title>"}) {
    // Only the last byte differs, so a scan that stops comparing early would accept it.
    std::string near_miss = pattern;
    near_miss.back() = '!';
    // Each length is combined with each insertion point, which places the pattern at varied
    // distances from both the start and the end of the text.
    for (std::size_t len = 0; len < 80; ++len) {
      std::string base;
      while (base.size() < len) base += filler;
      base.resize(len);
      // Guards the test data itself: a pattern arising where two copies of the filler meet would
      // make the later checks meaningless.
      ASSERT_FALSE(contains_any_pattern(base)) << base;
      for (std::size_t at = 0; at <= len; ++at) {
        const std::string with = base.substr(0, at) + pattern + base.substr(at);
        ASSERT_TRUE(contains_any_pattern(with)) << pattern << " at " << at << " of " << len;
        const std::string without = base.substr(0, at) + near_miss + base.substr(at);
        ASSERT_FALSE(contains_any_pattern(without)) << near_miss << " at " << at;
      }
    }
  }
}

TEST(ReplaceAll, LeftToRightWithoutOverlapsOrRescanning) {
  // "aaa" with "aa" to "a" gives "aa": the first two bytes match, the third is copied, and the new
  // pair is not matched again. Without a match the output stays empty instead of receiving a copy
  // of the input, so a caller must look at the result first; an empty output can also come from a
  // real match, as in the last row.
  const struct {
    std::string in, pattern, replacement, out;
    bool found;
  } cases[] = {
      {"aaaa", "aa", "b", "bb", true}, {"aaa", "aa", "a", "aa", true},
      {"xyz", "q", "r", "", false},    {"abab", "ab", "abab", "abababab", true},
      {"ab", "ab", "", "", true},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(replace_all(c.in, c.pattern, c.replacement, out), c.found) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(CheckUtf8, AgreesWithTheReferenceDecoderOnPrefixAndErrorLength) {
  const std::string ascii(100, 'a');
  // valid_up_to is the number of good bytes before the error: 100 + 2 + 100 = 202 in the second
  // row. error_len is the length of the broken sequence, or empty when the input ends inside one
  // that could still be completed. ED A0 would begin a surrogate, so A0 is already refused and the
  // length is 1.
  const struct {
    std::string in;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;
  } cases[] = {
      {ascii + "\xff" + ascii, 100, 1},
      {ascii + "\xc3\xa9" + ascii + "\xe2\x82\x28", 202, 2},
      {ascii + "\xf0\x9f\x98", 100, std::nullopt},
      {"\xed\xa0\x80", 0, 1},
      {ascii + "\xe2\x82" + ascii, 100, 2},
  };
  for (const auto& c : cases) {
    const auto error = check_utf8(c.in);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->valid_up_to, c.valid_up_to);
    EXPECT_EQ(error->error_len, c.error_len);
  }
  EXPECT_FALSE(check_utf8(ascii + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" + ascii));
  EXPECT_FALSE(check_utf8(""));

  // Random mixtures of ASCII runs and multibyte fragments, checked against utf8::validate.
  std::mt19937 rng(7);
  const char* pieces[] = {"abcdefghijklmnopqrstuvwxyz0123456789",
                          "\xc3\xa9",
                          "\xe2\x82\xac",
                          "\xf0\x9f\x98\x80",
                          "\x80",
                          "\xe2",
                          "\xf0\x9f",
                          "\xc3"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 12);
    // The first four pieces are valid and the last four broken. One pick in three chooses among
    // all eight, so about one piece in six is broken, and strings without any error remain common.
    // Broken pieces may also join up, such as E2 followed by 80.
    for (int i = 0; i < n; ++i) s += pieces[rng() % (rng() % 3 == 0 ? 8 : 4)];
    const auto fast = check_utf8(s);
    const auto reference = utf8::validate(s);
    ASSERT_EQ(fast.has_value(), reference.has_value()) << s;
    if (fast) {
      EXPECT_EQ(fast->valid_up_to, reference->valid_up_to) << s;
      EXPECT_EQ(fast->error_len, reference->error_len) << s;
    }
  }
}

}  // namespace
}  // namespace tvcr::rebrand
