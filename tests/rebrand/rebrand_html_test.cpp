/*
 * Builds small trees on disk, runs rebrand_html over the wc directory and reads the files back.
 * The pass has three outcomes: an empty Status when it succeeds, a filled one when a read or write
 * fails, and an exit with code 101 when a page is not UTF-8. The last needs a death test, while
 * permission failures and log output are observed through the fixture's helpers, which hand back a
 * string to compare.
 */
#include "rebrand/rebrand_html.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fixture.hpp"
#include "log/log.hpp"

namespace tvcr::rebrand {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TreeTest;

// Holds both the full title and the product name. Under the brand Acme it becomes kAcmePage, so
// comparing a file with these two tells whether the pass rewrote it.
constexpr std::string_view kPage = "<title>Console</title>Tal Vessa";
constexpr std::string_view kAcmePage = "<title>Acme Console</title>Acme";

class RebrandHtmlTest : public TreeTest {
 protected:
  // Puts both timestamps at a fixed second far in the past, so a later write shows up as a changed
  // time without any sleeping. For a link it is the link's own time that is set.
  void age(std::string_view rel) const {
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Whole seconds are enough, since age() sets a time that no write of today can produce.
  long mtime(std::string_view rel) const {
    struct stat st {};
    ::stat(at(rel).c_str(), &st);
    return st.st_mtim.tv_sec;
  }
  // Runs the pass in a child with debug logging; returns the child's standard error.
  std::string logged_pass(std::string brand) const {
    // The environment variables and the logger are set up in the child alone, so one test can call
    // this twice with different brands and the test process keeps its own state.
    return testing::run_in_child([&] {
      ::setenv("TAL_VESSA_LOG", "debug", 1);
      ::setenv("TAL_VESSA_LOG_STYLE", "never", 1);
      log::init_logging(false);
      const Status err = rebrand_html(at("wc"), brand);
      return err ? "error: " + err->describe() : std::string();
    });
  }
};

TEST_F(RebrandHtmlTest, RewritesHtmlNamesUpToDepthFourOnly) {
  // Depth counts the components below wc: a/b/c/four.html is the fourth and is rewritten,
  // a/b/c/d/five.html is the fifth and is not. The name must end in exactly ".html", in lower
  // case; a leading dot, or nothing before the suffix, does not exclude it.
  const struct {
    const char* path;
    bool rewritten;
  } cases[] = {
      {"wc/index.html", true},      {"wc/.hidden.html", true},       {"wc/.html", true},
      {"wc/a/b/c/four.html", true}, {"wc/a/b/c/d/five.html", false}, {"wc/index.HTML", false},
      {"wc/page.htm", false},       {"wc/a/page.html.bak", false},   {"wc/a/html", false},
      {"wc/.dir/x.html", true},
  };
  for (const auto& c : cases) file(c.path, kPage);
  ASSERT_FALSE(rebrand_html(at("wc"), "Acme"));
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path), c.rewritten ? kAcmePage : kPage) << c.path;
  }
}

TEST_F(RebrandHtmlTest, FollowsLinksAndSkipsWalkErrorsSilently) {
  file("elsewhere/linked.html", kPage);
  file("wc/index.html", kPage);
  symlink(at("elsewhere"), "wc/link");
  symlink("nowhere.html", "wc/dangling.html");
  // The link leads from wc/a back to wc itself, so following it blindly would never end, and its
  // name looks like a page although its target is a directory.
  symlink("..", "wc/a/loop.html");
  // Mode 0311 lets the directory be entered but not listed, so the walk cannot find inner.html.
  // The wider modes on the other paths let the unprivileged user rewrite those pages.
  file("wc/closed/inner.html", kPage);
  ::chmod(at("wc/closed").c_str(), 0311);
  ::chmod(at("wc").c_str(), 0777);
  ::chmod(at("wc/index.html").c_str(), 0666);
  ::chmod(at("elsewhere/linked.html").c_str(), 0666);

  // As nobody when run as root, so that the closed directory cannot be listed.
  const std::string out = testing::run_unprivileged([&] {
    const Status err = rebrand_html(at("wc"), "Acme");
    return err ? err->describe() : std::string("done");
  });
  // The unreadable directory, the loop and the dangling link must not surface as an error.
  EXPECT_EQ(out, "done");
  EXPECT_EQ(read("wc/index.html"), kAcmePage);
  EXPECT_EQ(read("elsewhere/linked.html"), kAcmePage);
  EXPECT_EQ(read("wc/closed/inner.html"), kPage);
}

TEST_F(RebrandHtmlTest, UnchangedFilesAreNeitherWrittenNorLogged) {
  file("wc/plain.html", "<p>nothing to see</p>");
  file("wc/empty.html", "");
  file("wc/same.html", "Tal Vessa");
  file("wc/changed.html", "Tal Vessa");
  age("wc/plain.html");
  age("wc/empty.html");
  age("wc/same.html");
  age("wc/changed.html");

  // The brand equals the product name, so each replacement yields the bytes already there. Such a
  // page has to count as unchanged although the pattern was found in it.
  const std::string out = logged_pass("Tal Vessa");
  EXPECT_EQ(mtime("wc/plain.html"), 1000000000);
  EXPECT_EQ(mtime("wc/empty.html"), 1000000000);
  EXPECT_EQ(mtime("wc/same.html"), 1000000000);
  EXPECT_THAT(out, Not(HasSubstr("Rebranded")));

  // same.html is left out of the checks from here on, because under this brand it changes too.
  const std::string acme = logged_pass("Acme");
  EXPECT_EQ(mtime("wc/plain.html"), 1000000000);
  EXPECT_NE(mtime("wc/changed.html"), 1000000000);
  EXPECT_THAT(acme, HasSubstr("DEBUG tal_vessa_console_runner::rebrand] Rebranded " +
                              at("wc/changed.html") + "\n"));
  EXPECT_THAT(acme, Not(HasSubstr("plain.html")));
  EXPECT_THAT(acme, Not(HasSubstr("empty.html")));
}

TEST_F(RebrandHtmlTest, ReadAndWriteFailuresEndThePassWithTheSystemError) {
  // A directory whose name passes the page filter: opening it as a page ends in EISDIR, which is
  // returned rather than skipped like a walk error.
  dir("wc/docs.html");
  const Status is_dir = rebrand_html(at("wc"), "Acme");
  ASSERT_TRUE(is_dir);
  EXPECT_EQ(is_dir->describe(), "is a directory: Is a directory (os error 21)");

  // Starts again with a new tree, so that docs.html cannot end the second pass before it reaches
  // the read-only page.
  TearDown();
  SetUp();
  // Mode 0444 lets the read succeed and the write fail. Root would ignore the mode, hence the
  // unprivileged run.
  file("wc/readonly.html", kPage, 0444);
  const std::string out = testing::run_unprivileged([&] {
    const Status err = rebrand_html(at("wc"), "Acme");
    return err ? err->describe() : std::string("written");
  });
  EXPECT_EQ(out, "permission denied: Permission denied (os error 13)");
  EXPECT_EQ(read("wc/readonly.html"), kPage);
}

TEST_F(RebrandHtmlTest, ContentThatIsNotUtf8IsFatal) {
  // The index counts the bytes before the bad sequence: "<p>Tal" is 6 and "<p>cut " is 7. In the
  // second row "<" breaks off a sequence of two good bytes; in the third the file ends inside one,
  // which is reported as incomplete instead of invalid.
  const struct {
    std::string content;
    std::string report;
  } cases[] = {
      {"<p>Tal\xff Vessa</p>",
       "Failed utf8 parsing file: invalid utf-8 sequence of 1 bytes from index 6"},
      {"<p>\xe2\x82</p>",
       "Failed utf8 parsing file: invalid utf-8 sequence of 2 bytes from index 3"},
      {"<p>cut \xf0\x9f\x98",
       "Failed utf8 parsing file: incomplete utf-8 byte sequence from index 7"},
  };
  for (const auto& c : cases) {
    file("wc/bad.html", c.content);
    // The exit happens in a child process but the file on disk is shared, so the read afterwards
    // shows that nothing was written before the exit.
    EXPECT_EXIT(rebrand_html(at("wc"), "Acme"), ::testing::ExitedWithCode(101),
                ::testing::HasSubstr(c.report + "\n"));
    EXPECT_EQ(read("wc/bad.html"), c.content);
  }
}

}  // namespace
}  // namespace tvcr::rebrand
