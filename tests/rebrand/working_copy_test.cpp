/*
 * Follows a working copy from its creation to the removal of its directory. WorkingCopy::create
 * takes the base from TMPDIR and the current directory, both shared by the whole process, so small
 * guard classes change them and put them back. create_working_copy_in takes the base, the number
 * of attempts and a source of names instead, which lets the other tests force collisions and
 * errors at will. Removal happens in the destructor, so these tests end an inner scope and then
 * look at the disk.
 */
#include "rebrand/working_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <vector>

#include "fixture.hpp"

namespace tvcr::rebrand {
namespace {

using testing::TreeTest;
namespace fs = std::filesystem;

// Changes one environment variable for the length of a scope. An empty optional unsets it, which
// is not the same as setting it to "", and the destructor makes the same distinction when it
// restores the old state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

class ScopedCwd {
 public:
  // old_ is initialized before the body runs, so it holds the directory from before the switch.
  explicit ScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class ScopedUmask {
 public:
  // umask can only be read by setting it; the one call installs the new mask and returns the old.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The count includes the descriptor that the listing itself holds open. That one is present in
// each call, so two counts can still be compared.
std::size_t open_fds() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

class WorkingCopyTest : public TreeTest {};

TEST_F(WorkingCopyTest, BaseComesFromTmpdirOrTmpAndRelativeBasesFollowTheCwd) {
  dir("rel/sub");
  // An empty TMPDIR is not treated as unset: it gives the current directory, not /tmp. A relative
  // value is likewise joined to the current directory, so the path stays usable after a later
  // change of directory.
  const struct {
    std::optional<std::string> tmpdir;
    std::string expected_base;
  } cases[] = {
      {std::nullopt, "/tmp"},
      {"", root_},
      {"rel/sub", root_ + "/rel/sub"},
      {root_ + "/rel", root_ + "/rel"},
  };
  ScopedCwd cwd(root_);
  // With this mask a directory requested with 0777 comes out as 0750, the mode expected below.
  ScopedUmask mask(027);
  for (const auto& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    auto copy = WorkingCopy::create();
    ASSERT_TRUE(copy) << copy.error().describe();
    // Puts a backslash before each regex metacharacter of the base, so that a dot in the path
    // matches only a dot.
    const std::regex shape(
        std::regex_replace(c.expected_base, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
        R"(/\.tmp[A-Za-z0-9]{6})");
    EXPECT_TRUE(std::regex_match(copy->path(), shape)) << copy->path();
    struct stat st {};
    ASSERT_EQ(::stat(copy->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
  }
}

TEST_F(WorkingCopyTest, MissingBaseFailsAtOnceNamingTheCandidate) {
  ScopedCwd cwd(root_);
  // The value is relative, yet the error below shows the absolute path with the random name at its
  // end.
  ScopedEnv env("TMPDIR", "missing");
  auto copy = WorkingCopy::create();
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind(), ErrorKind::NotFound);
  const std::regex expected("not found: No such file or directory \\(os error 2\\) at path \"" +
                            root_ + "/missing/\\.tmp[A-Za-z0-9]{6}\"");
  EXPECT_TRUE(std::regex_match(copy.error().describe(), expected)) << copy.error().describe();
}

TEST_F(WorkingCopyTest, ExistingNamesAreSkippedUntilTheAttemptsRunOut) {
  dir("taken");
  std::vector<std::string> names;
  // Makes a name source that walks the list in a circle and records each name it hands out, so
  // names.size() is the number of attempts. It refers to names, which therefore has to outlive it.
  auto from = [&](std::vector<std::string> list) {
    return [&names, list, i = std::size_t{0}]() mutable {
      names.push_back(list.at(i++ % list.size()));
      return names.back();
    };
  };

  // Two collisions and one success use three of the five attempts.
  auto copy = create_working_copy_in(root_, 5, from({"taken", "taken", "fresh"}));
  ASSERT_TRUE(copy) << copy.error().describe();
  EXPECT_EQ(copy->path(), at("fresh"));
  EXPECT_EQ(names.size(), 3u);

  names.clear();
  // All four attempts collide. The error then names the base, since no single candidate is to
  // blame.
  auto exhausted = create_working_copy_in(root_, 4, from({"taken"}));
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(names.size(), 4u);
  EXPECT_EQ(exhausted.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(exhausted.error().describe(),
            "entity already exists: too many temporary files exist at path \"" + root_ + "\"");
}

TEST_F(WorkingCopyTest, OtherErrorsAreNotRetried) {
  file("plain");
  int calls = 0;
  // The base is a regular file, so another name could not help: one call is made out of the 100
  // allowed.
  auto copy = create_working_copy_in(at("plain"), 100, [&] {
    ++calls;
    return std::string(".tmpAAAAAA");
  });
  ASSERT_FALSE(copy);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(copy.error().kind(), ErrorKind::NotADirectory);
  EXPECT_EQ(copy.error().text(),
            "Not a directory (os error 20) at path \"" + root_ + "/plain/.tmpAAAAAA\"");

  // A base the user may not write to (as nobody when the tests run as root).
  dir("locked");
  ::chmod(at("locked").c_str(), 0555);
  const std::string out = testing::run_unprivileged([&] {
    auto denied = create_working_copy_in(at("locked"), 100, [] { return std::string(".tmpB"); });
    return denied ? std::string("created") : denied.error().describe();
  });
  EXPECT_EQ(out, "permission denied: Permission denied (os error 13) at path \"" + root_ +
                     "/locked/.tmpB\"");
}

TEST_F(WorkingCopyTest, DestructionRemovesTheTreeButNeverFollowsLinks) {
  file("outside/keep.txt", "keep");
  std::string path;
  {
    auto copy = create_working_copy_in(root_, 1, [] { return std::string("copy"); });
    ASSERT_TRUE(copy);
    path = copy->path();
    file("copy/a/b/c.txt", "c");
    // Mode 0 must not stop the removal, since unlinking depends on the rights to the directory and
    // not on those to the file.
    file("copy/.hidden/x", "x", 0);
    dir("copy/empty");
    symlink(at("outside"), "copy/link_to_dir");
    symlink(at("outside/keep.txt"), "copy/a/link_to_file");
    symlink("nowhere", "copy/dangling");
    // Opening a FIFO can block for want of a peer, so the removal has to treat it as a plain entry
    // to unlink.
    fifo("copy/a/fifo");
  }
  EXPECT_FALSE(exists("copy"));
  EXPECT_EQ(read("outside/keep.txt"), "keep");
}

TEST_F(WorkingCopyTest, DestructionHandlesTreesDeeperThanAPathCanNameWithoutLeakingFds) {
  const std::size_t fds_before = open_fds();
  {
    auto copy = create_working_copy_in(root_, 1, [] { return std::string("deep"); });
    ASSERT_TRUE(copy);
    int fd = ::open(copy->path().c_str(), O_RDONLY | O_DIRECTORY);
    const std::string name(200, 'd');
    // Each level adds 201 bytes with its slash, far beyond the 4096 that Linux accepts in one
    // path. The tree can therefore only be built, and later removed, relative to open directories.
    // The loop holds just one level open at a time.
    for (int level = 0; level < 100 && fd >= 0; ++level) {  // about 20,000 bytes of path
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = child;
    }
    ASSERT_GE(fd, 0);
    ::close(::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644));
    ::close(fd);
  }
  EXPECT_FALSE(exists("deep"));
  // Removing 100 nested levels must give back each directory descriptor it opened.
  EXPECT_EQ(open_fds(), fds_before);
}

TEST_F(WorkingCopyTest, MovingHandsOverTheDirectory) {
  auto first = create_working_copy_in(root_, 1, [] { return std::string("one"); });
  auto second = create_working_copy_in(root_, 1, [] { return std::string("two"); });
  ASSERT_TRUE(first && second);
  {
    WorkingCopy moved(std::move(*first));
    EXPECT_EQ(moved.path(), at("one"));
    // The empty path marks the source as owning nothing, so its own destruction leaves the
    // directory to the new owner.
    EXPECT_TRUE(first->path().empty());
    // Assignment first has to give up what the target holds: "one" is removed at this point, and
    // "two" lives on until moved goes out of scope.
    moved = std::move(*second);
    EXPECT_FALSE(exists("one"));
    EXPECT_TRUE(exists("two"));
  }
  EXPECT_FALSE(exists("two"));
}

TEST_F(WorkingCopyTest, DisplayReplacesBytesThatAreNotUtf8) {
  // A Linux file name may hold any byte but zero and slash, so FF is legal on disk. display()
  // shows it as U+FFFD, encoded EF BF BD.
  auto copy = create_working_copy_in(root_, 1, [] { return std::string("bad\xff"); });
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->display(), root_ + "/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tvcr::rebrand
