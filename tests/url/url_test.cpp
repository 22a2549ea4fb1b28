// The module's own contract: failure names, the request-path operations, byte inputs.
#include "url/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace tvcr::url {
namespace {

Url must_parse(std::string_view text, const Url* base = nullptr) {
  auto url = parse(text, base);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : Url();
}

struct FailureCase {
  std::string_view input;
  ParseError error;
  std::string_view name;
};

TEST(UrlParse, FailuresAreNamed) {
  const FailureCase cases[] = {
      {"", ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"api.example.com", ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"/v1/users", ParseError::RelativeUrlWithoutBase, "relative URL without a base"},
      {"https://", ParseError::EmptyHost, "empty host"},
      {"https://user@/v1", ParseError::EmptyHost, "empty host"},
      {"http://:80/", ParseError::EmptyHost, "empty host"},
      {"https://api.example.com:65536/", ParseError::InvalidPort, "invalid port number"},
      {"https://api.example.com:80a/", ParseError::InvalidPort, "invalid port number"},
      {"http://1.2.3.256/", ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://api.0x100000000/", ParseError::InvalidIpv4Address, "invalid IPv4 address"},
      {"http://[::1/", ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[1::2::3]/", ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://[::1.2.3.04]/", ParseError::InvalidIpv6Address, "invalid IPv6 address"},
      {"http://a<b/", ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"http://a%25b/", ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"sc://a b/", ParseError::InvalidDomainCharacter, "invalid domain character"},
      {"https://\xC2\xAD/", ParseError::IdnaError, "invalid international domain name"},
      {"https://\xE2\x80\x8D.com/", ParseError::IdnaError, "invalid international domain name"},
      // "xn--xn---3ra" decodes to the label "xn--ü", itself an encoded label.
      {"https://\xC3\xA9.xn--xn---3ra/", ParseError::IdnaError,
       "invalid international domain name"},
      // "xn--abc-" decodes to plain "abc".
      {"https://\xC3\xA9.xn--abc-/", ParseError::IdnaError, "invalid international domain name"},
      {"https://\xC3\xA9.xn--/", ParseError::IdnaError, "invalid international domain name"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.input);
    ASSERT_FALSE(result.has_value()) << c.input << " gave " << result->href();
    EXPECT_EQ(result.error(), c.error) << c.input;
    EXPECT_EQ(to_string(result.error()), c.name) << c.input;
  }
  const Url opaque = must_parse("mailto:ops@example.com");
  const auto relative = parse("v1", &opaque);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), ParseError::RelativeUrlWithCannotBeABaseBase);
}

// An "xn--" label must decode to a label the UTS #46 rules accept (CheckBidi, CheckJoiners,
// nontransitional; no hyphen or length checks). A host of ASCII only is taken as written and
// only lower-cased; every other host goes through domain to ASCII, which checks each label.
TEST(UrlIdna, EncodedLabelsAreCheckedWhenTheHostNeedsDomainToAscii) {
  const struct {
    std::string_view label;
    bool valid;  // as part of a host that needs domain to ASCII
  } cases[] = {
      {"xn--a", false},          // U+0080, a C1 control
      {"xn--5a", false},         // U+009F, a C1 control
      {"xn--a-la", false},       // "a" U+0085
      {"xn--zva", false},        // U+0378, unassigned
      {"xn--0n7c", false},       // U+FFFE, a noncharacter
      {"xn--a-h023p", false},    // "a" U+10FFFF, a noncharacter
      {"xn--zn7c", false},       // U+FFFD
      {"xn--tvg", false},        // U+2028, line separator
      {"xn--yn7c", false},       // U+FFFC, object replacement character
      {"xn--0y0c", false},       // U+E000, private use
      {"xn--p6j", false},        // U+3000, mapped to a space
      {"xn--3ba", false},        // U+00C0, mapped to its small letter
      {"xn--x-rfa994y", false},  // U+00E0 "x" U+2488, mapped to "1."
      {"xn--a-vca", false},      // "a" U+00AD, ignored
      {"xn--a-xbb", false},      // "a" U+0301: not NFC
      {"xn--ex-8tb", false},     // "e" U+0301 "x": not NFC
      {"xn--a-wbb", false},      // U+0301 "a": starts with a combining mark
      {"xn--ab-m1t", false},     // "a" U+200D "b": a joiner outside its context
      {"xn--a-ymc", false},      // U+0627 "a": right-to-left and left-to-right in one label
      {"xn--zca", true},         // U+00DF, kept by nontransitional processing
      {"xn--tda", true},         // U+00FC
      {"xn--bcher-kva", true},   // "bücher"
      {"xn--11b6iy14e", true},   // U+0915 U+094D U+200D: the joiner follows a virama
  };
  for (const auto& c : cases) {
    const std::string label(c.label);
    std::string upper = label;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    EXPECT_EQ(must_parse("https://" + upper + ".example/").host(), label + ".example") << label;
    for (const std::string& input :
         {"https://" + label + ".\xC3\xA9/", "https://" + label + ".%C3%A9/",
          "https://\xC3\xA9." + upper + "/",
          "https://" + label +
              "\xE3\x80\x82"
              "example/"}) {
      const auto result = parse(input);
      if (c.valid) {
        EXPECT_TRUE(result.has_value()) << input;
        continue;
      }
      ASSERT_FALSE(result.has_value()) << input << " gave " << result->href();
      EXPECT_EQ(result.error(), ParseError::IdnaError) << input;
    }
  }
}

TEST(UrlParse, NormalisesTheApiUrl) {
  const struct {
    std::string_view input, href;
  } cases[] = {
      {"HTTPS://API.Example.COM", "https://api.example.com/"},
      {"https://api.example.com:443/v1/", "https://api.example.com/v1/"},
      {"http://api.example.com:0080/", "http://api.example.com/"},
      {"  https://api.example.com/a/./b/../c\t\n ", "https://api.example.com/a/c"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080/"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"localhost:8080", "localhost:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(must_parse(c.input).href(), c.href) << c.input;
}

TEST(UrlParse, ComponentsOfAFullUrl) {
  const Url url = must_parse("https://us%65r:p@ss@api.example.com:8443/v1/a%20b?q=1&r=%zz#top");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "us%65r");
  EXPECT_EQ(url.password(), "p%40ss");
  EXPECT_EQ(url.host(), "api.example.com");
  EXPECT_EQ(url.port(), 8443);
  EXPECT_EQ(url.port_text(), "8443");
  EXPECT_EQ(url.path(), "/v1/a%20b");
  EXPECT_EQ(url.query(), "q=1&r=%zz");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_TRUE(url.is_special());

  const Url bare = must_parse("sc:opaque");
  EXPECT_FALSE(bare.has_host());
  EXPECT_TRUE(bare.has_opaque_path());
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);
}

// What the forwarder does per request: copy the upstream URL, set path and query, serialise.
TEST(UrlRequestPath, CopySetPathAndQuery) {
  const Url upstream = must_parse("https://api.example.com/base?x=1");
  const struct {
    std::string_view path;
    std::optional<std::string_view> query;
    std::string_view href;
  } cases[] = {
      {"/v1/users", "id=3", "https://api.example.com/v1/users?id=3"},
      {"/v1/", std::nullopt, "https://api.example.com/v1/"},
      {"/v1/x", "", "https://api.example.com/v1/x?"},
      {"/v1/a/../b", std::nullopt, "https://api.example.com/v1/b"},
      {"/v1/%2e%2E/c/%2e/d", std::nullopt, "https://api.example.com/c/d"},
      {"/v1\\a\\b", std::nullopt, "https://api.example.com/v1/a/b"},
      {"/v1/a b/%41\"<>", "a b'\"#<>",
       "https://api.example.com/v1/a%20b/%41%22%3C%3E?a%20b%27%22%23%3C%3E"},
      {"/v1/caf\xC3\xA9", "q=caf\xC3\xA9", "https://api.example.com/v1/caf%C3%A9?q=caf%C3%A9"},
      {"/v1/a?b#c", "x#y", "https://api.example.com/v1/a%3Fb%23c?x%23y"},
  };
  for (const auto& c : cases) {
    Url copy = upstream;
    copy.set_pathname(c.path);
    copy.set_query(c.query);
    EXPECT_EQ(copy.href(), c.href) << c.path;
    EXPECT_EQ(copy.host(), "api.example.com");
  }
  EXPECT_EQ(upstream.href(), "https://api.example.com/base?x=1");
}

TEST(UrlRequestPath, SettersKeepTheOtherComponents) {
  Url url = must_parse("http://u:p@h:8080/a?q#f");
  url.set_pathname("/b/c");
  EXPECT_EQ(url.href(), "http://u:p@h:8080/b/c?q#f");
  url.set_query("z=1");
  EXPECT_EQ(url.href(), "http://u:p@h:8080/b/c?z=1#f");
  url.set_search("");
  EXPECT_EQ(url.href(), "http://u:p@h:8080/b/c#f");
  url.set_search("??x");
  EXPECT_EQ(url.href(), "http://u:p@h:8080/b/c??x#f");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(url.password(), "p");
  EXPECT_EQ(url.fragment(), "f");
}

TEST(UrlRequestPath, SettersLeaveAnEmptyUrlEmpty) {
  Url url;
  url.set_pathname("/v1");
  url.set_query("a=1");
  EXPECT_EQ(url.href(), "");
  EXPECT_EQ(url.path(), "");
}

TEST(UrlBytes, InvalidUtf8BecomesReplacementCharacter) {
  EXPECT_EQ(must_parse("http://h/a\xFF"
                       "b?\xC3")
                .href(),
            "http://h/a%EF%BF%BDb?%EF%BF%BD");
  Url url = must_parse("http://h/");
  url.set_pathname("/\x80");
  EXPECT_EQ(url.path(), "/%EF%BF%BD");
  const auto bad_host = parse("http://\xFF/");
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_EQ(bad_host.error(), ParseError::IdnaError);
}

TEST(UrlBytes, LongInputsStayLinear) {
  std::string dots = "http://h/";
  for (int i = 0; i < 100000; ++i) dots += "a/../";
  EXPECT_EQ(must_parse(dots).href(), "http://h/");
  std::string segments = "file:///C:";
  for (int i = 0; i < 100000; ++i) segments += "/..";
  EXPECT_EQ(must_parse(segments).href(), "file:///C:/");
  const std::string long_label = "https://\xC3\xA9." + std::string(200000, 'a') + "/";
  EXPECT_TRUE(parse(long_label).has_value());
}

// ICU encodes labels of up to 1000 code points; the cap also bounds Punycode's quadratic cost.
TEST(UrlBytes, InternationalLabelsAreCappedAtAThousandCodePoints) {
  std::string label;
  for (int i = 0; i < 1000; ++i) label += "\xC3\xBC";
  EXPECT_TRUE(parse("https://" + label + "/").has_value());
  const auto longer = parse("https://a" + label + "/");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error(), ParseError::IdnaError);
}

}  // namespace
}  // namespace tvcr::url
