/*
 * Checks, table by table, the functions that decide a conditional request from a file's current
 * tag and modification time. The first table compares a list of tags with one tag under both
 * comparisons. The second builds a request header for each case and expects Pass, NotModified or
 * Failed, so it also fixes which check wins when several fields are present. The third decides
 * whether a range may still be honoured under If-Range.
 */
#include "spa/preconditions.hpp"

#include <gtest/gtest.h>

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

// The quotes are part of the tag, so the same text without them in the first table matches
// nothing.
constexpr std::string_view kTag = "\"1a:64:5f5e1000:0\"";

TEST(TagListMatches, StrongAndWeakComparison) {
  const struct {
    std::string_view list;
    bool strong, weak;
  } cases[] = {
      {"\"1a:64:5f5e1000:0\"", true, true},
      {"W/\"1a:64:5f5e1000:0\"", false, true},
      {"*", true, true},
      {"  *  ", true, true},
      {"\"x\", \"1a:64:5f5e1000:0\"", true, true},
      {"\"x\",W/\"1a:64:5f5e1000:0\"", false, true},
      {"\"a,b\", \"1a:64:5f5e1000:0\"", true, true},  // a comma inside a tag
      {"\"x\"", false, false},
      {"1a:64:5f5e1000:0", false, false},        // unquoted is no tag
      {"w/\"1a:64:5f5e1000:0\"", false, false},  // the weak prefix is case-sensitive
      {"\"1a:64:5f5e1000:0", false, false},      // unterminated
      {"\"1A:64:5F5E1000:0\"", false, false},
      {"", false, false},
      {"*, \"x\"", false, false},  // "*" only counts alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tag_list_matches(c.list, kTag, TagComparison::Strong), c.strong) << c.list;
    EXPECT_EQ(tag_list_matches(c.list, kTag, TagComparison::Weak), c.weak) << c.list;
  }
}

constexpr std::int64_t kMtime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// A list of pairs, not a map, so that a case can send the same field twice.
struct Case {
  std::vector<std::pair<http::field, std::string_view>> fields;
  Precondition expected;
};

TEST(EvaluatePreconditions, FollowsTheOrderOfTheChecks) {
  using enum Precondition;
  // A matching If-Match does not end the checks: with an If-Unmodified-Since date that is too
  // early the result is still Failed. If-None-Match does rule out If-Modified-Since: "garbage"
  // matches no tag, yet the date that alone gives NotModified is ignored and the result is Pass.
  const Case cases[] = {
      {{}, Pass},
      {{{http::field::if_match, kTag}}, Pass},
      {{{http::field::if_match, "\"other\""}}, Failed},
      {{{http::field::if_match, "garbage"}}, Failed},
      {{{http::field::if_match, "\"other\""}, {http::field::if_match, kTag}}, Pass},  // two lines
      {{{http::field::if_unmodified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, Pass},
      {{{http::field::if_unmodified_since, "Sun, 06 Nov 1994 08:49:36 GMT"}}, Failed},
      {{{http::field::if_unmodified_since, "yesterday"}}, Pass},
      {{{http::field::if_none_match, kTag}}, NotModified},
      {{{http::field::if_none_match, "\"other\""}, {http::field::if_none_match, kTag}},
       NotModified},
      {{{http::field::if_none_match, "\"other\""}}, Pass},
      {{{http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}}, NotModified},
      {{{http::field::if_modified_since, "Sunday, 06-Nov-94 08:49:37 GMT"}}, NotModified},
      {{{http::field::if_modified_since, "Sun Nov  6 08:49:37 1994"}}, NotModified},
      {{{http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:36 GMT"}}, Pass},
      {{{http::field::if_none_match, "garbage"},
        {http::field::if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT"}},
       Pass},
      {{{http::field::if_match, "\"other\""}, {http::field::if_none_match, kTag}}, Failed},
      {{{http::field::if_match, kTag},
        {http::field::if_unmodified_since, "Sat, 05 Nov 1994 00:00:00 GMT"}},
       Failed},
  };
  for (const auto& c : cases) {
    http::request_header<> request;
    // insert adds a line where set would replace the earlier one; the cases with two lines of the
    // same field rely on it.
    for (const auto& [name, value] : c.fields) request.insert(name, value);
    EXPECT_EQ(evaluate_preconditions(request, {kTag, kMtime}), c.expected)
        << (c.fields.empty() ? "" : c.fields.front().second);
  }
}

TEST(IfRangeHolds, OnlyTheSameVersion) {
  // A date one second later than kMtime already fails, so the date is not taken as an upper bound.
  // The weak form of the right tag fails too.
  const struct {
    std::optional<std::string_view> if_range;
    bool holds;
  } cases[] = {
      {std::nullopt, true},
      {kTag, true},
      {"W/\"1a:64:5f5e1000:0\"", false},
      {"\"other\"", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sun, 06 Nov 1994 08:49:38 GMT", false},
      {"nonsense", false},
  };
  for (const auto& c : cases) {
    http::request_header<> request;
    // nullopt sends no If-Range at all, which leaves the range in force.
    if (c.if_range) request.set(http::field::if_range, *c.if_range);
    EXPECT_EQ(if_range_holds(request, {kTag, kMtime}), c.holds) << c.if_range.value_or("-");
  }
}

}  // namespace
}  // namespace tvcr::spa
