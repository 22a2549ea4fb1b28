#pragma once
// The HTML rebranding pass over the working copy.
#include <string>
#include <string_view>

#include "core/sys_error.hpp"

namespace tvcr::rebrand {

inline constexpr int kHtmlMaxDepth = 4;

// Rewrites every "*.html" file up to depth 4 below `root` for `brand`. A file that cannot be read
// or written ends the pass with the error; content that is not UTF-8 is fatal.
Status rebrand_html(const std::string& root, std::string_view brand);

}  // namespace tvcr::rebrand
