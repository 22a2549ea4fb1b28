/*
 * Builds and removes the temporary trees of the tests and runs code in child processes. SetUp
 * makes a fresh root that at() puts in front of relative names, so the helpers work only between
 * SetUp and TearDown. The child runners share run_forked, which returns the child's standard error
 * and its result as one text through a pipe.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tvcr::rebrand::testing {
namespace fs = std::filesystem;

void TreeTest::SetUp() {
  // mkdtemp replaces the X's in place, so it needs a writable string. root_ is set only once the
  // directory exists.
  std::string pattern = (fs::temp_directory_path() / "tvcr-rebrand-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  // Lets the unprivileged children of some tests reach the tree.
  ::chmod(root_.c_str(), 0755);
}

void TreeTest::TearDown() {
  // Unreadable leftovers of a failed test must not stop the clean-up.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // A directory is opened up before the iterator steps into it. Links are left out because chmod
    // would follow them and change a target that may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  fs::remove_all(root_, ec);
}

std::string TreeTest::at(std::string_view rel) const {
  return root_ + "/" + std::string(rel);
}

void TreeTest::file(std::string_view rel, std::string_view content, mode_t mode) const {
  const fs::path path = at(rel);
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // chmod applies a mode that may forbid writing. chmod also ignores the umask.
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

void TreeTest::dir(std::string_view rel) const {
  fs::create_directories(at(rel));
}

void TreeTest::symlink(std::string_view target, std::string_view rel) const {
  const fs::path path = at(rel);
  fs::create_directories(path.parent_path());
  // The target is stored as given and need not exist, and a relative one is resolved from the
  // link's own directory.
  ASSERT_EQ(::symlink(std::string(target).c_str(), path.c_str()), 0) << std::strerror(errno);
}

void TreeTest::fifo(std::string_view rel) const {
  ASSERT_EQ(::mkfifo(at(rel).c_str(), 0644), 0) << std::strerror(errno);
}

void TreeTest::socket(std::string_view rel) const {
  const std::string path = at(rel);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, because the terminating NUL must fit as well.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Binding creates the entry on disk, and it stays there after the descriptor is closed.
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::close(fd);
  ASSERT_EQ(bound, 0) << std::strerror(errno);
}

std::string TreeTest::read(std::string_view rel) const {
  return slurp(at(rel));
}

bool TreeTest::exists(std::string_view rel) const {
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link counts as existing.
  return ::lstat(at(rel).c_str(), &st) == 0;
}

mode_t TreeTest::mode(std::string_view rel) const {
  struct stat st {};
  EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
  // Drops the file type and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

namespace {

std::string run_forked(const std::function<std::string()>& body, bool drop_privileges) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDERR_FILENO);
    // The group goes first: after setuid the process would no longer have the right to change it.
    if (drop_privileges && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      std::_Exit(3);
    }
    const std::string out = body();
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    // Leaves at once, so the child neither runs the parent's exit handlers nor goes on with the
    // remaining tests.
    std::_Exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so reading ends when the child exits. Reading comes
  // before waitpid, because a child that filled the pipe would otherwise wait forever.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Marks a crash or a non-zero exit in the text, so a comparison with the expected output fails
  // visibly.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<child failed>";
  return out;
}

}  // namespace

std::string run_in_child(const std::function<std::string()>& body) {
  return run_forked(body, false);
}

std::string run_unprivileged(const std::function<std::string()>& body) {
  return run_forked(body, true);
}

}  // namespace tvcr::rebrand::testing
