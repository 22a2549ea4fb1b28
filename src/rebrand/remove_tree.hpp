#pragma once
#include <string>

namespace tvcr::rebrand {

// Removes the directory and everything below it. Symbolic links are removed, never followed;
// whatever cannot be removed is left behind silently. Keeps one directory descriptor open at a
// time, whatever the depth.
void remove_tree(const std::string& path) noexcept;

}  // namespace tvcr::rebrand
