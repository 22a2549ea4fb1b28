// Runs the web-platform-tests URL data against the parser.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>

#include "json.hpp"
#include "url/url.hpp"

namespace tvcr::url {
namespace {

using test::Json;

// An unreadable file is recorded as a failure and replaced by an empty array. Callers that loop
// over array() then do nothing, and run_setter_section stops because find() on an array gives
// nullptr.
Json load(const char* name) {
  const std::string path = std::string(TVCR_TEST_DATA) + "/wpt/" + name;
  auto json = Json::load(path);
  if (!json) ADD_FAILURE() << "cannot read " << path;
  return json ? *json : Json(Json::Array{});
}

// Appending piece by piece keeps g++ 12's -Wrestrict false positive on operator+ away.
template <class... Parts>
std::string concat(const Parts&... parts) {
  // The comma fold below appends the parts from left to right, and each must convert to a
  // string_view.
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// Absent and empty parts both give "", which is what the search and hash getters return for a bare
// "?" or "#". The host getter uses it too, to leave out the colon when there is no port.
std::string with_prefix(std::string_view prefix, std::optional<std::string_view> part) {
  if (!part || part->empty()) return "";
  return concat(prefix, *part);
}

// The URL API getter named `name`, computed from the accessors.
std::string getter(const Url& url, std::string_view name) {
  if (name == "href") return url.href();
  if (name == "protocol") return concat(url.scheme(), ":");
  if (name == "username") return std::string(url.username());
  if (name == "password") return std::string(url.password());
  if (name == "hostname") return std::string(url.host());
  if (name == "port") return std::string(url.port_text());
  if (name == "host") return concat(url.host(), with_prefix(":", url.port_text()));
  if (name == "pathname") return std::string(url.path());
  if (name == "search") return with_prefix("?", url.query());
  if (name == "hash") return with_prefix("#", url.fragment());
  // A name without a branch above gives this text, so it shows up as a mismatch and does not pass
  // unnoticed.
  return concat("<unknown getter ", name, ">");
}

// mismatch() goes through the names in this order and stops at the first difference, so href is
// reported ahead of the component that caused it. Members of a case that are not listed here are
// not compared. A new name also needs a branch in getter().
constexpr std::string_view kGetters[] = {"href",     "protocol", "username", "password", "host",
                                         "hostname", "port",     "pathname", "search",   "hash"};

// Compares every getter the case names; returns a description of the first mismatch.
std::string mismatch(const Url& url, const Json& expected) {
  for (std::string_view name : kGetters) {
    const Json* want = expected.find(name);
    // A case need not name every getter; those it leaves out are not checked.
    if (!want || !want->is_string()) continue;
    const std::string got = getter(url, name);
    if (got != want->str()) {
      return concat(name, ": got \"", got, "\", want \"", want->str(), "\"");
    }
  }
  // The empty string means that no named getter differed; callers count the case as passed on that
  // basis.
  return "";
}

// Counts for the printed summary only; the tests fail through ADD_FAILURE and the assertions.
// Callers raise total before they parse anything, so a case abandoned with continue still counts
// as not passed.
struct Tally {
  int passed = 0;
  int total = 0;
  void report(const char* what) const {
    std::cout << "[ wpt      ] " << what << ": " << passed << "/" << total << " passed\n";
  }
};

// Each object in the data is one case: an input, perhaps a base, and either a failure flag or the
// expected getters. Problems are recorded without ending the test, so one run lists every failing
// case.
TEST(WptUrlTestData, EveryCaseParsesAsExpected) {
  const Json data = load("urltestdata.json");
  Tally tally;
  for (const Json& item : data.array()) {
    // The data mixes plain strings, used as remarks, with the cases; they are skipped before the
    // count.
    if (!item.is_object()) continue;
    ++tally.total;
    const std::string& input = item.find("input")->str();
    const Json* base_text = item.find("base");
    // Declared inside the loop so that no base carries over to the next case, and outside the if
    // so that it is still alive when parse() and the failure message use it.
    std::optional<Url> base;
    if (base_text && base_text->is_string()) {
      auto parsed_base = parse(base_text->str());
      if (!parsed_base) {
        ADD_FAILURE() << "base did not parse: " << base_text->str();
        continue;
      }
      base = std::move(*parsed_base);
    }
    const auto result = parse(input, base ? &*base : nullptr);
    const Json* failure = item.find("failure");
    // Without a failure member set to true, the case expects the input to parse.
    const bool want_failure = failure && failure->is_bool() && failure->as_bool();
    std::string problem;
    if (want_failure) {
      if (result) problem = concat("parsed as ", result->href(), ", want failure");
    } else if (!result) {
      problem = concat("failed with \"", to_string(result.error()), "\"");
    } else {
      // The expected getters are members of the case itself, so the whole item serves as the
      // expectation.
      problem = mismatch(*result, item);
    }
    if (problem.empty()) {
      ++tally.passed;
    } else {
      ADD_FAILURE() << "input \"" << input << "\" base "
                    << (base ? concat("\"", base->href(), "\"") : "null") << ": " << problem;
    }
  }
  tally.report("urltestdata.json");
  // Pins the number of cases, so a truncated or unreadable file cannot pass by running fewer of
  // them. It counts objects only and has to change whenever a new copy of the data has more or
  // fewer.
  EXPECT_EQ(tally.total, 891);
}

// Applies one setter to every case of the section with the same name. The return type must stay
// void, because ASSERT_NE leaves the function with a plain return.
void run_setter_section(const char* section, void (Url::*setter)(std::string_view)) {
  const Json data = load("setters_tests.json");
  // Points into data, which therefore has to stay in scope for the whole loop.
  const Json* cases = data.find(section);
  ASSERT_NE(cases, nullptr);
  Tally tally;
  for (const Json& item : cases->array()) {
    ++tally.total;
    const std::string& href = item.find("href")->str();
    const std::string& value = item.find("new_value")->str();
    auto url = parse(href);
    if (!url) {
      ADD_FAILURE() << "href did not parse: " << href;
      continue;
    }
    ((*url).*setter)(value);
    // Here the expected getters sit in an object of their own. They can include components the
    // setter should have left alone, so side effects are caught as well.
    const std::string problem = mismatch(*url, *item.find("expected"));
    if (problem.empty()) {
      ++tally.passed;
    } else {
      ADD_FAILURE() << section << " of \"" << href << "\" set to \"" << value << "\": " << problem;
    }
  }
  // The string made by concat lives until the end of this statement, long enough for report() to
  // print it.
  tally.report(concat("setters_tests.json ", section).c_str());
}

// The section name and the setter must belong together: the name picks the cases, the pointer
// picks what is run on them.
TEST(WptSetters, Pathname) {
  run_setter_section("pathname", &Url::set_pathname);
}
TEST(WptSetters, Search) {
  run_setter_section("search", &Url::set_search);
}

// The one accepted limit: cases whose expected result comes from the IDNA mapping tables of
// Unicode 15.1 and later, while ICU 72 carries Unicode 15.0's. Key: the input; value: why.
constexpr std::string_view kSharpS =
    "U+1E9E capital sharp s maps to U+00DF since Unicode 15.1; ICU 72 maps it to \"ss\"";
// Like its neighbours, this text is there for the reader of the table; run_domain_file looks only
// at the keys.
constexpr std::string_view kGeorgian =
    "Georgian capital letter (U+10A0..U+10CD) is mapped to lowercase since Unicode 15.1; "
    "disallowed in ICU 72";
constexpr std::string_view kNewLowercase =
    "U+04C0, U+2132 or U+2183 is mapped to its lowercase since Unicode 15.1; disallowed in ICU 72";
constexpr std::string_view kCjkCompatibility =
    "CJK compatibility ideograph (U+2F868, U+2F874, U+2F91F, U+2F95F, U+2F9BF) is mapped since "
    "Unicode 15.1; disallowed in ICU 72";
constexpr std::string_view kIgnorable =
    "default-ignorable code point (U+115F, U+1160, U+17B4, U+180E, U+206B, U+FFA0, U+1D175) is "
    "ignored since Unicode 15.1; disallowed in ICU 72";
constexpr std::string_view kNewIdeograph =
    "CJK ideograph assigned after Unicode 15.0 (U+32931, U+32B9A); unassigned in ICU 72";

// Keys are compared byte for byte with the decoded input, before any mapping. Spellings that
// differ only in case or in the kind of dot, such as "SS" and "Ss" or U+3002 and ".", therefore
// need an entry each. An entry whose input is not in the data has no effect on the results.
const std::map<std::string, std::string_view>& unicode_version_exclusions() {
  static const std::map<std::string, std::string_view> table = {
      {"look\u180Eout.net", kIgnorable},
      {"look\u206Bout.net", kIgnorable},
      {"\u04C0.com", kNewLowercase},
      {"\U0002F868.com", kCjkCompatibility},
      {"\u2183.com", kNewLowercase},
      {"\u1E9E.com", kSharpS},
      {"\u1E9E.foo.com", kSharpS},
      {"FA\u1E9E.de", kSharpS},
      {"FA\u1E9E.DE", kSharpS},
      {"\uF951\U0002F868\U0002F874\U0002F91F\U0002F95F\U0002F9BF", kCjkCompatibility},
      {"=\u0338\u1899>\u0338.\u1109\u1169\u11BE-\u1874\u10A0", kGeorgian},
      {"\u2260\u1899\u226F.\uC1A3-\u1874\u10A0", kGeorgian},
      {"\U0001E925\U000E016E\uFF0E\u1844\u10AE", kGeorgian},
      {"\U0001E925\U000E016E.\u1844\u10AE", kGeorgian},
      {"\U0001E903\U000E016E.\u1844\u10AE", kGeorgian},
      {"\U0001E903.\u1844\u10AE", kGeorgian},
      {"\U0001E903\U000E016E\uFF0E\u1844\u10AE", kGeorgian},
      {"\U0001E925.\u1844\u10AE", kGeorgian},
      {"\u00DF\uFF61\U000102F3\u10AC\u0FB8", kGeorgian},
      {"\u00DF\u3002\U000102F3\u10AC\u0FB8", kGeorgian},
      {"SS\u3002\U000102F3\u10AC\u0FB8", kGeorgian},
      {"Ss\u3002\U000102F3\u10AC\u0FB8", kGeorgian},
      {"SS.\U000102F3\u10AC\u0FB8", kGeorgian},
      {"Ss.\U000102F3\u10AC\u0FB8", kGeorgian},
      {"SS\uFF61\U000102F3\u10AC\u0FB8", kGeorgian},
      {"Ss\uFF61\U000102F3\u10AC\u0FB8", kGeorgian},
      {"\u10BA\U000102F8\U000E0104\u3002\U0001D7DD\uD7F6\u103A", kGeorgian},
      {"\u10BA\U000102F8\U000E0104\u30025\uD7F6\u103A", kGeorgian},
      {"\u10BA\U000102F8.5\uD7F6\u103A", kGeorgian},
      {"\uA846\u3002\u2183\u0FB5\uB1AE-", kNewLowercase},
      {"\uA846\u3002\u2183\u0FB5\u1102\u116A\u11C1-", kNewLowercase},
      {"\u2132\u17D2.=\u0338", kNewLowercase},
      {"\u2132\u17D2.\u2260", kNewLowercase},
      {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\uB235", kNewLowercase},
      {"\uA9D0\u04C0\u1BAA\u08F6\uFF0E\u1102\u116F\u11BC", kNewLowercase},
      {"\uA9D0\u04C0\u1BAA\u08F6.\uB235", kNewLowercase},
      {"\uA9D0\u04C0\u1BAA\u08F6.\u1102\u116F\u11BC", kNewLowercase},
      {"\u3002\u3002\u10A3\u226F", kGeorgian},
      {"\u3002\u3002\u10A3>\u0338", kGeorgian},
      {"\u06B9\uFF0E\u1873\u115F", kIgnorable},
      {"\u06B9.\u1873\u115F", kIgnorable},
      {"SS\uAAF6\u18A5.\u22B6\u10C1\u10B6", kGeorgian},
      {"Ss\uAAF6\u18A5.\u22B6\u10C1\u2D16", kGeorgian},
      {"\u10BA.\u03A3", kGeorgian},
      {"\u10BA.\u03C2", kGeorgian},
      {"\u10BA.\u03C3", kGeorgian},
      {"\u10A1\u755D.<\u0338", kGeorgian},
      {"\u10A1\u755D.\u226E", kGeorgian},
      {"\U0001F57C\uFF0E\uFFA0", kIgnorable},
      {"\U0001F57C.\u1160", kIgnorable},
      {"\u03C2\u10C5\u3002\u075A", kGeorgian},
      {"\u03A3\u10C5\u3002\u075A", kGeorgian},
      {"\u03A3\u10C5.\u075A", kGeorgian},
      {"\U00010A57.\u10A9\u10B5", kGeorgian},
      {"\U00010A57.\u10A9\u2D15", kGeorgian},
      {"\U0003293120.\u97F3.\uA8661.", kNewIdeograph},
      {"\u10B5\u3002\u06F0\u226E\u00DF\u0745", kGeorgian},
      {"\u10B5\u3002\u06F0<\u0338\u00DF\u0745", kGeorgian},
      {"\u10B5\u3002\u06F0\u226ESS\u0745", kGeorgian},
      {"\u10B5\u3002\u06F0<\u0338SS\u0745", kGeorgian},
      {"\u10B5\u3002\u06F0\u226ESs\u0745", kGeorgian},
      {"\u10B5\u3002\u06F0<\u0338Ss\u0745", kGeorgian},
      {"\u10B5.\u06F0<\u0338SS\u0745", kGeorgian},
      {"\u10B5.\u06F0\u226ESS\u0745", kGeorgian},
      {"\u10B5.\u06F0\u226ESs\u0745", kGeorgian},
      {"\u10B5.\u06F0<\u0338Ss\u0745", kGeorgian},
      {"\U00032B9A9\uA369\u17D3.ss", kNewIdeograph},
      {"\U00032B9A9\uA369\u17D3.SS", kNewIdeograph},
      {"\u10B6\u0366.", kGeorgian},
      {"\u08BB.\u10A3\U0001E012", kGeorgian},
      {"\u650C\uABED.\u1896-\u10B8", kGeorgian},
      {"\U0001F0B4\u10AB.\u226E", kGeorgian},
      {"\U0001F0B4\u10AB.<\u0338", kGeorgian},
      {"\U0001D175\u30029\U0001E008\u4B3A1.", kIgnorable},
      {"\u17B4.\uCB87-", kIgnorable},
      {"\u17B4.\u110D\u1170\u11AE-", kIgnorable},
      {"\u10C1\u10B16\u0318\u3002\u00DF\u1B03", kGeorgian},
      {"\u10C1\u10B16\u0318\u3002SS\u1B03", kGeorgian},
      {"\u10C1\u2D116\u0318\u3002Ss\u1B03", kGeorgian},
      {"\u10C1\u10B16\u0318.SS\u1B03", kGeorgian},
      {"\u10C1\u2D116\u0318.Ss\u1B03", kGeorgian},
  };
  return table;
}

// Checks domain to ASCII through the URL parser: each input becomes the host of an https URL and
// the serialised host is compared with the expected output. The counts are added to the caller's
// tally and excluded.
void run_domain_file(const char* name, Tally& tally, int& excluded) {
  const Json data = load(name);
  for (const Json& item : data.array()) {
    if (!item.is_object()) continue;
    const std::string& input = item.find("input")->str();
    if (input.empty()) continue;  // the host setters' case; a URL cannot have an empty host
    // Excluded inputs are left out before total is raised, so the printed ratio covers only the
    // cases that were run.
    if (unicode_version_exclusions().count(input) != 0) {
      ++excluded;
      continue;
    }
    ++tally.total;
    // Each case that gets this far must have an output member, as it is dereferenced without a
    // check. A null output means that the input has to be rejected.
    const Json* output = item.find("output");
    // The "/x" shows where the host ended. An input with a delimiter in it, such as "a?b", would
    // give the path "/" and push "/x" into the query, which the path comparison below catches.
    const auto result = parse(concat("https://", input, "/x"));
    std::string problem;
    if (output->is_null()) {
      if (result) problem = concat("parsed as ", result->href(), ", want failure");
    } else if (!result) {
      problem = concat("failed with \"", to_string(result.error()), "\"");
    } else if (result->host() != output->str() || result->path() != "/x" ||
               result->href() != concat("https://", output->str(), "/x")) {
      // Reached when the host, the path or the whole href differs; the href comparison also
      // reveals a stray port, query or user name.
      problem = concat("got href ", result->href(), ", want host ", output->str());
    }
    if (problem.empty()) {
      ++tally.passed;
    } else {
      ADD_FAILURE() << name << " input \"" << input << "\": " << problem;
    }
  }
}

// The number of cases is printed but not asserted here, unlike in the urltestdata test, so a
// change in the data shows only in the summary lines.
TEST(WptDomainToAscii, ToAscii) {
  Tally tally;
  int excluded = 0;
  run_domain_file("toascii.json", tally, excluded);
  tally.report("toascii.json");
  // Printed apart from the tally, which has no place for excluded cases, so that growth of the
  // exclusion table stays visible in the test output.
  std::cout << "[ wpt      ] toascii.json: " << excluded << " excluded\n";
}

// Uses the same checks and the same exclusion table as the test above, so an entry added for one
// file also applies to an identical input in the other.
TEST(WptDomainToAscii, IdnaTestV2) {
  Tally tally;
  int excluded = 0;
  run_domain_file("IdnaTestV2.json", tally, excluded);
  tally.report("IdnaTestV2.json");
  std::cout << "[ wpt      ] IdnaTestV2.json: " << excluded << " excluded\n";
}

}  // namespace
}  // namespace tvcr::url
