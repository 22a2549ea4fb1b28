/*
 * Checks the step that fills a working copy from the source tree and then rebrands it. Each test
 * creates the copy under the fixture root with a fixed name, so its files can be found by path. A
 * rebranding error is returned to the caller, while a failed copy ends the process. The copy's
 * directory goes away with its WorkingCopy object, unless the process exits first.
 */
#include "rebrand/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixture.hpp"
#include "log/log.hpp"

namespace tvcr::rebrand {
namespace {

using ::testing::HasSubstr;
using testing::TreeTest;

class PrepareTest : public TreeTest {
 protected:
  Settings settings(std::optional<std::string> brand) const {
    Settings s{*url::parse("http://127.0.0.1:9/"), std::move(brand), at("src")};
    return s;
  }
  // The name generator returns a constant, so one copy must be destroyed before the next is made.
  WorkingCopy copy() const {
    auto made = create_working_copy_in(root_, 1, [] { return std::string(".tmpCopy01"); });
    EXPECT_TRUE(made);
    return std::move(*made);
  }
};

TEST_F(PrepareTest, CopiesAndRebrandsOnlyWhenABrandIsPresent) {
  // No brand leaves the page as it is. An empty brand still rebrands: "Tal Vessa" disappears and
  // the title gets a leading blank.
  const struct {
    std::optional<std::string> brand;
    std::string page;
  } cases[] = {
      {std::nullopt, "<title>Console</title>Tal Vessa"},
      {"", "<title> Console</title>"},
      {"Acme", "<title>Acme Console</title>Acme"},
  };
  file("src/sub/index.html", "<title>Console</title>Tal Vessa");
  for (const auto& c : cases) {
    const WorkingCopy wc = copy();
    EXPECT_FALSE(prepare_working_copy(settings(c.brand), wc));
    EXPECT_EQ(read(".tmpCopy01/sub/index.html"), c.page);
  }
  // Rebranding changes the copy only, never the source.
  EXPECT_EQ(read("src/sub/index.html"), "<title>Console</title>Tal Vessa");
}

TEST_F(PrepareTest, LogsTheCopyAndReturnsTheRebrandingError) {
  file("src/index.html", "Tal Vessa");
  // A directory with a page's name copies without trouble but cannot be read as a file, so the
  // error comes from rebranding.
  dir("src/docs.html");
  // The environment and the logging setup belong to the whole process, so they are changed in a
  // child, whose standard error is captured too. The variables are set before init_logging.
  const std::string out = testing::run_in_child([&] {
    ::setenv("TAL_VESSA_LOG", "debug", 1);
    ::setenv("TAL_VESSA_LOG_STYLE", "never", 1);
    log::init_logging(false);
    const WorkingCopy wc = copy();
    const Status err = prepare_working_copy(settings("Acme"), wc);
    return err ? err->describe() : std::string("ok");
  });
  EXPECT_THAT(out, HasSubstr("DEBUG tal_vessa_console_runner::rebrand] Copying " + at("src") +
                             " to " + at(".tmpCopy01") + "\n"));
  EXPECT_THAT(out, HasSubstr("is a directory: Is a directory (os error 21)"));
  EXPECT_FALSE(exists(".tmpCopy01"));
}

TEST_F(PrepareTest, AFailedCopyIsFatalAndLeavesTheCopyBehind) {
  file("src/ok.txt");
  symlink("nowhere", "src/dangling");
  // Runs in a process of its own, which exits with 101 inside the call. The destructor of wc is
  // not reached, so the parent still finds the directory.
  EXPECT_EXIT(
      {
        const WorkingCopy wc = copy();
        prepare_working_copy(settings("Acme"), wc);
      },
      ::testing::ExitedWithCode(101),
      HasSubstr("Failed: Error { kind: NotFound, message: \"No such file or directory (os error "
                "2)\" }\n"));
  EXPECT_TRUE(exists(".tmpCopy01"));
}

}  // namespace
}  // namespace tvcr::rebrand
