#pragma once
// Byte-string path helpers: paths here are not necessarily UTF-8.
#include <string>
#include <string_view>

namespace tvcr::rebrand {

// base + "/" + name, without doubling a trailing slash of base; an empty name gives base.
std::string join(std::string_view base, std::string_view name);

// The path with the leading `from` removed, joined onto `to`.
std::string rebase(std::string_view path, std::string_view from, std::string_view to);

}  // namespace tvcr::rebrand
