#pragma once
// Copying the static tree into the working copy: listing, then directories, then files.
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "rebrand/copy_error.hpp"

namespace tvcr::rebrand {

// Every directory comes before its descendants; entries in the order the system lists them.
struct Listing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// Lists `path` and everything below it, following symbolic links. Every path must be UTF-8.
Expected<Listing, Error> list_tree(const std::string& path);

// Copies one regular file (content and permission bits) to a target that must not exist yet.
CopyStatus copy_file(const std::string& source, const std::string& target);

// Copies the content of the directory `from` into the existing directory `to`.
CopyStatus copy_tree(const std::string& from, const std::string& to);

}  // namespace tvcr::rebrand
