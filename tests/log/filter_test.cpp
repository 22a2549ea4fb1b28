/*
 * Checks how a filter text is parsed and then applied to log records. Texts go through
 * Filter::parse, and highest_admitted probes the resulting filter level by level, so the table
 * states outcomes per target rather than parsed details. Other tests read the directives, their
 * most verbose level and the message pattern after the slash. Bad input shows up as warnings in an
 * optional list, while the filter that comes back stays usable.
 */
#include "log/filter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tvcr::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The warnings are compared as a whole list, so an empty list asserts that parsing stayed silent.
struct GrammarCase {
  const char* text;
  std::vector<std::string> warnings;
  // target -> highest admitted level (Off: nothing passes)
  std::vector<std::pair<const char*, Level>> expect;
};

// Tries the levels from least to most verbose and keeps the last one admitted: under "warn", Error
// and Warn pass and the result is Warn.
Level highest_admitted(const Filter& f, std::string_view target) {
  Level best = Level::Off;
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (f.admits(l, target)) best = l;
  }
  return best;
}

constexpr const char* kRoot = "tal_vessa_console_runner";
constexpr const char* kSettings = "tal_vessa_console_runner::settings";
constexpr const char* kFramework = "hyper::proto";

TEST(FilterGrammar, DirectivesWarningsAndDefaults) {
  // Errors still pass when no valid directive is left, as for "" or "=verbose". A valid directive
  // such as "hyper" removes that default, so other targets drop to Off.
  const std::vector<GrammarCase> cases = {
      {"info", {}, {{kRoot, Level::Info}, {kFramework, Level::Info}}},
      {"DeBuG", {}, {{kRoot, Level::Debug}}},
      {"", {}, {{kRoot, Level::Error}, {kFramework, Level::Error}}},
      {"warn,tal_vessa_console_runner=info",
       {},
       {{kRoot, Level::Info}, {kSettings, Level::Info}, {kFramework, Level::Warn}}},
      {"tal_vessa_console_runner=verbose",
       {"invalid logging spec 'verbose'"},
       {{kRoot, Level::Error}, {kFramework, Level::Error}}},
      {"info/a/b", {"invalid logging spec 'info/a/b' (too many '/'s)"}, {{kRoot, Level::Error}}},
      {"a=b=c,info", {"invalid logging spec 'a=b=c'"}, {{kRoot, Level::Info}}},
      // A bare name means that prefix at trace; "name=" too.
      {"hyper", {}, {{kFramework, Level::Trace}, {kRoot, Level::Off}}},
      {"hyper=", {}, {{kFramework, Level::Trace}}},
      // Blanks around pieces and empty pieces are ignored.
      {" , error , hyper=debug ,", {}, {{kFramework, Level::Debug}, {kRoot, Level::Error}}},
      // Later directives for the same prefix replace earlier ones.
      {"debug,warn,hyper=trace,hyper=info", {}, {{kRoot, Level::Warn}, {kFramework, Level::Info}}},
      // Longest prefix wins, and prefixes are plain text, not bounded at "::".
      {"tal=warn,tal_vessa_console_runner::set=trace",
       {},
       {{kRoot, Level::Warn}, {kSettings, Level::Trace}, {kFramework, Level::Off}}},
      {"off", {}, {{kRoot, Level::Off}}},
      {"tal_vessa_console_runner=off,info", {}, {{kRoot, Level::Off}, {kFramework, Level::Info}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> warnings;
    const Filter f = Filter::parse(c.text, &warnings);
    EXPECT_EQ(warnings, c.warnings);
    for (const auto& [target, level] : c.expect) {
      EXPECT_EQ(highest_admitted(f, target), level) << target;
    }
  }
}

TEST(FilterGrammar, MaxLevelIsMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("warn,a=trace,b=info", nullptr).max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("", nullptr).max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off", nullptr).max_level(), Level::Off);
  EXPECT_EQ(Filter::errors_only().max_level(), Level::Error);
}

TEST(FilterGrammar, DirectivesAreOrderedLongestPrefixFirst) {
  // The prefixes come in mixed order to prove the sorting. "error" has no prefix, so it comes
  // last, as the fallback for targets that no prefix matches.
  const Filter f = Filter::parse("a=info,abc=debug,error,ab=warn", nullptr);
  std::vector<std::string> order;
  for (const auto& d : f.directives()) order.push_back(d.prefix.value_or("<all>"));
  EXPECT_THAT(order, ElementsAre("abc", "ab", "a", "<all>"));
}

TEST(FilterPattern, MatchesAnywhereInMessage) {
  std::vector<std::string> warnings;
  // The dot takes the slash and "p+" the three p's of "/apppi". "POST /api" fails because "GET "
  // is missing.
  const Filter f = Filter::parse("info/GET .ap+i", &warnings);
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_TRUE(f.matches_message("127.0.0.1 \"GET /apppi/x HTTP/1.1\""));
  EXPECT_FALSE(f.matches_message("POST /api"));
}

TEST(FilterPattern, InvalidRegexWarnsAndKeepsDirectives) {
  std::vector<std::string> warnings;
  const Filter f = Filter::parse("debug/a(b", &warnings);
  // An assertion, because warnings[0] below must exist.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("invalid regex filter - ")) << warnings[0];
  // Only the pattern is dropped: "debug" before the slash still counts, and without a pattern any
  // message matches.
  EXPECT_FALSE(f.has_pattern());
  EXPECT_TRUE(f.admits(Level::Debug, kRoot));
  EXPECT_TRUE(f.matches_message("anything"));
}

}  // namespace
}  // namespace tvcr::log
