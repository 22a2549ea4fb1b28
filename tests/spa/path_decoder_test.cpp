/*
 * Checks how a request target becomes a file path relative to the served root. target_path cuts
 * the path out of the target; resolve_path then decodes it and yields either a relative path or an
 * error whose text is compared word for word. The tables cover paths that climb above the root,
 * encoded dots and slashes, and invalid UTF-8, and one test fixes which error wins when several
 * apply.
 */
#include "spa/path_decoder.hpp"

#include <gtest/gtest.h>

namespace tvcr::spa {
namespace {

using namespace std::literals;

// The result of one resolve call as views. They point into strings that a later call overwrites,
// so a test must use them before it resolves another path.
struct Outcome {
  std::optional<std::string_view> relative;  // none: refused with `message`
  std::string_view message;
};

// Turns the two-buffer interface of resolve_path into one value. An error is rendered to its text;
// without one, relative holds the result.
Outcome resolve(std::string_view path) {
  std::string decoded, relative;
  if (const auto error = resolve_path(path, decoded, relative)) {
    static thread_local std::string message;
    message.clear();
    append_message(message, *error);
    return {std::nullopt, message};
  }
  static thread_local std::string kept;
  // The local string ends with this call, so its content is copied to one that outlives it. The
  // copy keeps its length, so a NUL inside the name survives.
  kept = relative;
  return {kept, {}};
}

// Dot segments are judged after decoding, so %2e%2e works like two dots. Each one removes the last
// segment and does nothing at the root: in /a/b/../../../../c the first two remove b and a, the
// other two have no effect, and c remains.
TEST(ResolvePath, StaysBeneathTheRoot) {
  const struct {
    std::string_view path;
    std::string_view relative;
  } cases[] = {
      {"/", ""},
      {"", ""},
      {"/index.html", "index.html"},
      {"/settings/users/7", "settings/users/7"},
      {"//a///b/", "a/b"},
      {"/a/../b", "b"},
      {"/..", ""},
      {"/../../etc/passwd", "etc/passwd"},
      {"/a/b/../../../../c", "c"},
      {"/%2e%2e/%2E%2E/etc/passwd", "etc/passwd"},
      {"/a/%2e%2e", ""},
      {"/.%2e/x", "x"},
      {"/a\\..\\b", "a\\..\\b"},  // a backslash is an ordinary character
      {"/caf%C3%A9/%E2%82%AC.txt", "caf\xc3\xa9/\xe2\x82\xac.txt"},
      {"/%252e%252e/x", "%2e%2e/x"},  // decoded once only: a plain name
      {"/a%20b", "a b"},
      {"/100%", "100%"},  // a lone "%" stays
      {"/%zz%4", "%zz%4"},
      {"/a%00b", "a\0b"sv},  // a NUL names no file; the look-up must not cut the name there
      {"/a.b/c.d", "a.b/c.d"},
      {"/a*", "a*"},
      {"/:a", ":a"},
  };
  for (const auto& c : cases) {
    const auto outcome = resolve(c.path);
    ASSERT_TRUE(outcome.relative) << c.path << ": " << outcome.message;
    EXPECT_EQ(*outcome.relative, c.relative) << c.path;
  }
}

// An encoded slash would add a separator: /a%2Fb has one slash before decoding and two after, so
// it is refused. Two dots alone are a step up, but any other segment that starts with a dot is
// refused, and so is a single dot.
TEST(ResolvePath, RefusesWithTheFixedTexts) {
  const struct {
    std::string_view path;
    std::string_view message;
  } cases[] = {
      {"/%FF", "path is not a valid UTF-8 string after percent-decoding"},
      {"/%C0%AE%C0%AE/etc", "path is not a valid UTF-8 string after percent-decoding"},
      {"/a%C0%AF", "path is not a valid UTF-8 string after percent-decoding"},  // overlong "/"
      {"/%E0%80%AE%E0%80%AE/x", "path is not a valid UTF-8 string after percent-decoding"},
      {"/%ED%A0%80", "path is not a valid UTF-8 string after percent-decoding"},  // surrogate
      {"/%E2%82", "path is not a valid UTF-8 string after percent-decoding"},     // truncated
      {"/\xff", "path is not a valid UTF-8 string after percent-decoding"},
      {"/a%2Fb", "segment contained invalid character ('/')"},
      {"/a%2fb", "segment contained invalid character ('/')"},
      {"/%2e%2e%2f%2e%2e%2fetc", "segment contained invalid character ('/')"},
      {"/.env", "segment started with invalid character: ('.')"},
      {"/.", "segment started with invalid character: ('.')"},
      {"/a/./b", "segment started with invalid character: ('.')"},
      {"/...", "segment started with invalid character: ('.')"},
      {"/%2e", "segment started with invalid character: ('.')"},
      {"/%2egit/config", "segment started with invalid character: ('.')"},
      {"/assets/.hidden/x.js", "segment started with invalid character: ('.')"},
      {"/..\\..\\etc\\passwd", "segment started with invalid character: ('.')"},
      {"/%2e%2e%5c%2e%2e%5cetc", "segment started with invalid character: ('.')"},
      {"/*", "segment started with invalid character: ('*')"},
      {"/a/*b", "segment started with invalid character: ('*')"},
      {"/c:", "segment ended with invalid character: (':')"},
      {"/a%3C", "segment ended with invalid character: ('<')"},
      {"/a>/b", "segment ended with invalid character: ('>')"},
      {"/a/..%00/b", "segment started with invalid character: ('.')"},  // "..\0" is no ".."
      {"/../.env", "segment started with invalid character: ('.')"},
  };
  for (const auto& c : cases) {
    const auto outcome = resolve(c.path);
    EXPECT_FALSE(outcome.relative) << c.path;
    EXPECT_EQ(outcome.message, c.message) << c.path;
  }
}

TEST(ResolvePath, FirstRefusalWins) {
  // The UTF-8 check comes before the slash count, which comes before the segment rules.
  EXPECT_EQ(resolve("/.x/%2F/%FF").message,
            "path is not a valid UTF-8 string after percent-decoding");
  // Without the invalid byte, the encoded slash is reported, although the segment .x comes earlier
  // in the path.
  EXPECT_EQ(resolve("/.x/%2F").message, "segment contained invalid character ('/')");
  // Both segments break a rule here, and the leftmost one is reported.
  EXPECT_EQ(resolve("/*a/.b").message, "segment started with invalid character: ('*')");
}

TEST(TargetPath, DropsQueryAndAbsoluteFormPrefix) {
  const struct {
    std::string_view target;
    std::string_view path;
  } cases[] = {
      {"/a/b?x=1", "/a/b"},
      {"/a/b", "/a/b"},
      {"/?", "/"},
      {"/a%3Fb?c", "/a%3Fb"},
      {"http://example.com/a/b?x", "/a/b"},
      {"http://example.com", "/"},
      {"https://example.com?x", "/"},
      {"*", "*"},
      {"a/b://c", "a/b://c"},
  };
  for (const auto& c : cases) EXPECT_EQ(target_path(c.target), c.path) << c.target;
}

}  // namespace
}  // namespace tvcr::spa
