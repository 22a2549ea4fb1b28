#include "rebrand/remove_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/unique_fd.hpp"
#include "rebrand/dir_entries.hpp"

namespace tvcr::rebrand {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct Level {
  std::vector<DirEntry> entries;
  std::size_t next = 0;
  std::string name_in_parent;
  dev_t parent_dev = 0;
  ino_t parent_ino = 0;
};

bool same_dir(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Removes a non-directory entry; true when it turned out to be a directory instead.
bool unlink_or_is_dir(int dir_fd, const DirEntry& entry) {
  if (entry.type == DT_DIR) return true;
  if (::unlinkat(dir_fd, entry.name.c_str(), 0) == 0) return false;
  return errno == EISDIR;
}

void remove_below(UniqueFd cur) {
  std::vector<Level> stack;
  auto root = read_entries(cur.get());
  if (!root) return;
  stack.push_back(Level{std::move(*root), 0, {}, 0, 0});
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next < top.entries.size()) {
      const DirEntry& entry = top.entries[top.next++];
      if (!unlink_or_is_dir(cur.get(), entry)) continue;
      UniqueFd child(::openat(cur.get(), entry.name.c_str(), kDirFlags));
      if (!child) continue;
      struct stat here {};
      if (::fstat(cur.get(), &here) != 0) return;
      auto entries = read_entries(child.get());
      if (!entries) continue;
      Level level{std::move(*entries), 0, entry.name, here.st_dev, here.st_ino};
      stack.push_back(std::move(level));
      cur = std::move(child);
      continue;
    }
    if (stack.size() == 1) return;
    const Level done = std::move(stack.back());
    stack.pop_back();
    // Climbing through ".." keeps one descriptor open; the identity check stops the removal if
    // the tree was moved under us.
    UniqueFd parent(::openat(cur.get(), "..", kDirFlags));
    if (!parent || !same_dir(parent.get(), done.parent_dev, done.parent_ino)) return;
    cur = std::move(parent);
    ::unlinkat(cur.get(), done.name_in_parent.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

void remove_tree(const std::string& path) noexcept {
  try {
    UniqueFd root(::open(path.c_str(), kDirFlags));
    if (!root) {
      if (errno == ENOTDIR || errno == ELOOP) ::unlink(path.c_str());
      return;
    }
    remove_below(std::move(root));
    ::rmdir(path.c_str());
  } catch (...) {
    // Out of memory while listing: what is left stays on disk.
  }
}

}  // namespace tvcr::rebrand
