#pragma once
// Reading a directory's entries in one go, so no descriptor stays open while they are handled.
#include <dirent.h>

#include <string>
#include <vector>

#include "core/expected.hpp"

namespace tvcr::rebrand {

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // d_type: DT_DIR, DT_LNK, ... or DT_UNKNOWN
};

// The entries of the open directory `fd` (less "." and ".."), in the order the system returns
// them; the error number on failure. `fd` itself stays open and untouched.
Expected<std::vector<DirEntry>, int> read_entries(int fd);

// The same for a path, opened following symbolic links.
Expected<std::vector<DirEntry>, int> read_entries(const std::string& path);

}  // namespace tvcr::rebrand
