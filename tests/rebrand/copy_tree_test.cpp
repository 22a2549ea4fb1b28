/*
 * Builds small source trees on disk, copies them and compares the result or the error. copy_tree
 * and copy_file return an empty value on success and an error otherwise, so EXPECT_FALSE on a call
 * means that it worked. The failing cases cover missing or unreadable entries, names that are not
 * UTF-8, special files and link loops. The others check content, modes, listing order and what
 * remains after a failure. Tests that could block on a pipe or device run under an alarm.
 */
#include "rebrand/copy_tree.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace tvcr::rebrand {
namespace {

using testing::TreeTest;

// A FIFO that was opened would block the copy for good: end the test binary instead.
class HangGuard {
 public:
  // SIGALRM is not handled here, so its default action ends the process after 30 seconds. The
  // destructor cancels the alarm, so later tests are not hit by it.
  HangGuard() { ::alarm(30); }
  ~HangGuard() { ::alarm(0); }
};

// The umask belongs to the whole process, so the old one is put back even when an assertion leaves
// the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Names in the order the system returns them, unsorted, because the listing test compares against
// exactly that order.
std::vector<std::string> readdir_order(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// Only dst is created. Each test builds src itself, which lets a case leave it out or make it a
// regular file.
class CopyTreeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    src_ = at("src");
    dst_ = at("dst");
    dir("dst");
  }

  std::string src_, dst_;
};

// One way to break a source tree, with the error expected from copying it. The root's name is
// random, so messages carry "{}" until the test runs.
struct FailingTree {
  const char* name;
  std::function<void(const CopyTreeTest&)> build;
  Error::Kind kind;
  // {} stands for the fixture root.
  std::string message;
  std::string from = "src";
};

TEST_F(CopyTreeTest, BadTreesStopTheCopyWithTheirError) {
  const FailingTree cases[] = {
      {"missing dir", [](auto&) {}, Error::Kind::NotFound,
       R"(Path "{}/src" does not exist or you don't have access!)"},
      {"dir is a regular file", [](auto& t) { t.file("src"); }, Error::Kind::InvalidFolder,
       R"(Path "{}/src" is not a directory!)"},
      {"dangling link", [](auto& t) { t.symlink("nowhere", "src/sub/dangling"); },
       Error::Kind::NotFound, "No such file or directory (os error 2)"},
      {"file name not utf-8", [](auto& t) { t.file("src/sub/bad\xff.txt"); },
       Error::Kind::InvalidPath, "Invalid path"},
      {"dir name not utf-8", [](auto& t) { t.dir("src/bad\xc3\x28"); }, Error::Kind::InvalidPath,
       "Invalid path"},
      {"named pipe",
       [](auto& t) {
         t.dir("src");
         t.fifo("src/pipe");
       },
       Error::Kind::InvalidFile, R"(Path "{}/src/pipe" is not a file!)"},
      {"socket",
       [](auto& t) {
         t.dir("src");
         t.socket("src/sock");
       },
       Error::Kind::InvalidFile, R"(Path "{}/src/sock" is not a file!)"},
      {"link to a device", [](auto& t) { t.symlink("/dev/null", "src/null"); },
       Error::Kind::InvalidFile, R"(Path "{}/src/null" is not a file!)"},
      {"device node",
       [](auto& t) {
         t.dir("src");
         // Making a device node needs root. Other users get a link to /dev/zero, which must be
         // refused with the same message.
         if (::geteuid() == 0) {
           ASSERT_EQ(::mknod(t.at("src/zero").c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
         } else {
           t.symlink("/dev/zero", "src/zero");
         }
       },
       Error::Kind::InvalidFile, R"(Path "{}/src/zero" is not a file!)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row a fresh root by running the fixture's steps by hand. SetUp also renews src_
    // and dst_, so build must come after it.
    TearDown();
    SetUp();
    c.build(*this);
    // Started after the build, so the time limit covers the copy and not the setup.
    HangGuard guard;
    const auto err = copy_tree(at(c.from), dst_);
    // Stops the test here, because the checks below dereference the error.
    ASSERT_TRUE(err);
    std::string message = c.message;
    if (const auto pos = message.find("{}"); pos != std::string::npos) {
      message.replace(pos, 2, root_);
    }
    EXPECT_EQ(err->kind, c.kind) << err->debug();
    EXPECT_EQ(err->message, message);
  }
}

TEST_F(CopyTreeTest, LinkToAnAncestorEndsWithTheSystemsLoopError) {
  file("src/a/page.html");
  // The link sits in src/a/b, so "../.." leads back to src and the tree seems endless:
  // a/b/up/a/b/up and so on.
  symlink("../..", "src/a/b/up");
  HangGuard guard;
  const auto err = copy_tree(src_, dst_);
  ASSERT_TRUE(err);
  ASSERT_EQ(err->kind, Error::Kind::Io) << err->debug();
  ASSERT_TRUE(err->io);
  // Following the link again and again ends at the system's limit on links or on path length,
  // whichever is met first, so both codes are accepted.
  EXPECT_TRUE(err->io->code() == ELOOP || err->io->code() == ENAMETOOLONG) << err->debug();
  EXPECT_EQ(err->message, "Io error. Look inside err_kind for more details.");
}

TEST_F(CopyTreeTest, UnreadableFilesAndDirectoriesAreDenied) {
  // Permission bits do not bind root: the copy runs as nobody then.
  const struct {
    const char* name;
    const char* path;
    bool is_dir;
  } cases[] = {{"unreadable file", "src/secret.txt", false},
               {"unlistable directory", "src/closed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    file("src/open.txt", "x");
    // Mode 0311 lets a directory be entered but not listed, and 0200 gives nobody the right to
    // read the file, so the failure comes from reading the entry and not from reaching it.
    if (c.is_dir) {
      file(std::string(c.path) + "/inner.txt", "x");
      ::chmod(at(c.path).c_str(), 0311);
    } else {
      file(c.path, "x", 0200);
    }
    ::chmod(dst_.c_str(), 0777);
    // The child may run as another user, which is why dst was opened to everyone above. Only text
    // comes back from a child, so the error is compared in its debug form.
    const std::string out = testing::run_unprivileged([&] {
      const auto err = copy_tree(src_, dst_);
      return err ? err->debug() : std::string("copied");
    });
    EXPECT_EQ(out,
              "Error { kind: PermissionDenied, message: \"Permission denied (os error 13)\" }");
  }
}

TEST_F(CopyTreeTest, EmptyTreeGivesAnEmptyCopy) {
  dir("src");
  EXPECT_FALSE(copy_tree(src_, dst_));
  EXPECT_TRUE(readdir_order(dst_).empty());
}

TEST_F(CopyTreeTest, CopiesContentLinksHiddenEntriesAndPermissions) {
  // This mask would strip bits from 0644 and 0755, so a copy that relied on creation modes alone
  // would show. The sources are unaffected, as file() sets their modes with chmod.
  ScopedUmask mask(027);
  // The size is not a round number of blocks, and the content repeats every 251 bytes, which
  // divides no power of two, so a shifted or repeated block would not compare equal.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  file("src/index.html", "<html>Tal Vessa</html>", 0644);
  file("src/empty", "", 0600);
  file("src/run.sh", "#!/bin/sh\n", 0755);
  file("src/readonly.txt", "ro", 0444);
  file("src/.hidden/.dotfile", "dot", 0640);
  file("src/assets/big.bin", big, 0644);
  dir("src/private");
  ::chmod(at("src/private").c_str(), 0700);
  file("elsewhere/lib/x.js", "x()", 0604);
  // An absolute link to a directory outside src: its content must be copied, not the link.
  symlink(at("elsewhere/lib"), "src/linked_dir");
  symlink("index.html", "src/alias.html");

  ASSERT_FALSE(copy_tree(src_, dst_));

  EXPECT_EQ(read("dst/index.html"), "<html>Tal Vessa</html>");
  EXPECT_EQ(read("dst/empty"), "");
  EXPECT_EQ(read("dst/.hidden/.dotfile"), "dot");
  EXPECT_EQ(read("dst/assets/big.bin"), big);
  EXPECT_EQ(read("dst/linked_dir/x.js"), "x()");
  EXPECT_EQ(read("dst/alias.html"), "<html>Tal Vessa</html>");
  struct stat st {};
  // lstat does not follow links, so a copied link would be reported as a link and fail here.
  ASSERT_EQ(::lstat(at("dst/linked_dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat(at("dst/alias.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Files keep their exact mode: 0604 survives although the mask would leave 0600. Directories
  // take 0777 without the mask's bits, 0750, even "private", whose source has 0700.
  const struct {
    const char* path;
    mode_t mode;
  } modes[] = {{"dst/index.html", 0644},   {"dst/empty", 0600},           {"dst/run.sh", 0755},
               {"dst/readonly.txt", 0444}, {"dst/linked_dir/x.js", 0604}, {"dst/private", 0750},
               {"dst/.hidden", 0750},      {"dst/linked_dir", 0750}};
  for (const auto& m : modes) EXPECT_EQ(mode(m.path), m.mode) << m.path;
}

TEST_F(CopyTreeTest, ListingPutsDirectoriesBeforeDescendantsInSystemOrder) {
  // Files and directories are created interleaved, so the expected order cannot simply be the
  // order of creation.
  for (const char* f : {"src/b.txt", "src/a/x.txt", "src/a/deeper/y.txt", "src/c/z.txt",
                        "src/a/w.txt", "src/q.txt"}) {
    file(f);
  }
  auto listing = list_tree(src_);
  ASSERT_TRUE(listing) << listing.error().debug();

  // Depth first, each directory's entries in readdir order.
  std::vector<std::string> dirs, files;
  // Records a directory before its entries and descends as soon as it meets a subdirectory, before
  // looking at the remaining siblings.
  std::function<void(const std::string&)> walk = [&](const std::string& path) {
    dirs.push_back(path);
    for (const std::string& name : readdir_order(path)) {
      const std::string child = path + "/" + name;
      struct stat st {};
      ::stat(child.c_str(), &st);
      if (S_ISDIR(st.st_mode)) {
        walk(child);
      } else {
        files.push_back(child);
      }
    }
  };
  walk(src_);
  EXPECT_EQ(listing->dirs, dirs);
  EXPECT_EQ(listing->files, files);
  // The source root leads the list, and parents precede children, so directories can be created in
  // list order.
  EXPECT_EQ(listing->dirs.front(), src_);
}

TEST_F(CopyTreeTest, CopyFileNeverOverwritesAndChecksItsSource) {
  file("src/a.txt", "new");
  file("dst/a.txt", "old");
  dir("src/subdir");
  const struct {
    const char* name;
    std::string source, target;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {"existing target", at("src/a.txt"), at("dst/a.txt"), Error::Kind::AlreadyExists,
       "Path \"" + at("dst/a.txt") + "\" exists"},
      {"missing source", at("src/gone.txt"), at("dst/gone.txt"), Error::Kind::NotFound,
       "Path \"" + at("src/gone.txt") + "\" does not exist or you don't have access!"},
      {"directory source", at("src/subdir"), at("dst/subdir"), Error::Kind::InvalidFile,
       "Path \"" + at("src/subdir") + "\" is not a file!"},
      {"missing target dir", at("src/a.txt"), at("dst/none/a.txt"), Error::Kind::NotFound,
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto err = copy_file(c.source, c.target);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->kind, c.kind) << c.name;
    EXPECT_EQ(err->message, c.message) << c.name;
  }
  // The refused copy left the old content alone, and the failed ones left no target behind.
  EXPECT_EQ(read("dst/a.txt"), "old");
  EXPECT_FALSE(exists("dst/gone.txt"));
  EXPECT_FALSE(exists("dst/subdir"));
}

TEST_F(CopyTreeTest, DirectoriesMadeBeforeAFailureStay) {
  file("src/a/ok.txt", "ok");
  dir("src/b");
  fifo("src/b/pipe");
  HangGuard guard;
  const auto err = copy_tree(src_, dst_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, Error::Kind::InvalidFile);
  // Both directories exist whichever of a and b was listed first. Nothing is asserted about
  // a/ok.txt, as the order of a and b is up to the system.
  EXPECT_TRUE(exists("dst/a"));
  EXPECT_TRUE(exists("dst/b"));
  EXPECT_FALSE(exists("dst/b/pipe"));
}

}  // namespace
}  // namespace tvcr::rebrand
