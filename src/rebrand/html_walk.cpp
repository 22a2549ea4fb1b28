/*
 * Walks a tree depth-first and on demand, with a stack of frames instead of recursion. Each frame
 * holds one directory's entries, already read, and the index of the next one. next() takes an
 * entry from the top frame, pushes a frame if it is a directory within the depth limit, and pops
 * exhausted frames.
 */
#include "rebrand/html_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"
#include "rebrand/paths.hpp"

namespace tvcr::rebrand {

bool is_html_name(std::string_view name) {
  return name.ends_with(".html");
}

HtmlWalk::HtmlWalk(std::string root, int max_depth) : max_depth_(max_depth) {
  if (max_depth_ >= 1) descend(std::move(root), 1);
}

void HtmlWalk::descend(std::string dir, int depth) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  auto entries = read_entries(fd.get());
  if (!entries) return;
  stack_.push_back(Frame{std::move(dir), std::move(*entries), 0, depth, st.st_dev, st.st_ino});
}

bool HtmlWalk::is_ancestor(dev_t dev, ino_t ino) const {
  // Compares only with directories on the current path, so one reached through two separate links
  // is walked twice.
  for (const Frame& frame : stack_) {
    if (frame.dev == dev && frame.ino == ino) return true;
  }
  return false;
}

std::optional<std::string> HtmlWalk::next() {
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next == top.entries.size()) {
      stack_.pop_back();
      continue;
    }
    const DirEntry& entry = top.entries[top.next++];
    // Copied out because descend() may reallocate stack_ and leave `top` dangling.
    const int depth = top.depth;
    const bool matches = is_html_name(entry.name);
    std::string path = join(top.dir, entry.name);
    bool is_dir = entry.type == DT_DIR;
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;  // a dangling link: skipped
      is_dir = S_ISDIR(st.st_mode);
      if (is_dir && is_ancestor(st.st_dev, st.st_ino)) continue;  // a link loop: skipped
    }
    // The new frame is read on later calls, so a matching directory still comes before its
    // entries.
    if (is_dir && depth < max_depth_) descend(path, depth + 1);
    if (matches) return path;
  }
  return std::nullopt;
}

}  // namespace tvcr::rebrand
