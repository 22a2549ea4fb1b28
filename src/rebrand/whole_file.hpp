#pragma once
// Whole-file read and write as the rebranding pass needs them.
#include <string>
#include <string_view>

#include "core/sys_error.hpp"

namespace tvcr::rebrand {

// Replaces `out` by the whole content of the file.
Status read_whole_file(const std::string& path, std::string& out);

// Creates the file (mode 0666 less the umask) if missing and makes `content` its whole content.
Status write_whole_file(const std::string& path, std::string_view content);

}  // namespace tvcr::rebrand
