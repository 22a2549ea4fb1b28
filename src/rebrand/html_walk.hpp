#pragma once
// The walk of the rebranding pass: entries named "*.html" at depth 1 to `max_depth` below the
// root, following symbolic links, in the order the system lists them, a directory's entries
// right after the directory. Directories that cannot be read and link loops are skipped.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "rebrand/dir_entries.hpp"

namespace tvcr::rebrand {

class HtmlWalk {
 public:
  HtmlWalk(std::string root, int max_depth);

  // The next matching path (root joined with the entry's relative path), or nothing at the end.
  std::optional<std::string> next();

 private:
  struct Frame {
    std::string dir;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
    int depth = 1;  // of the entries
    dev_t dev = 0;
    ino_t ino = 0;
  };

  void descend(std::string dir, int depth);
  bool is_ancestor(dev_t dev, ino_t ino) const;

  int max_depth_;
  std::vector<Frame> stack_;
};

// "*.html" against an entry name: case-sensitive, hidden names included.
bool is_html_name(std::string_view name);

}  // namespace tvcr::rebrand
