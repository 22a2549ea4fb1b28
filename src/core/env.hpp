#pragma once
// Reading the process environment. A value that is not valid UTF-8 counts as unset.
#include <optional>
#include <string_view>

namespace tvcr::env {

// The raw bytes of a variable, whatever they are.
std::optional<std::string_view> raw(const char* name);
// The value when it is set and valid UTF-8.
std::optional<std::string_view> text(const char* name);

}  // namespace tvcr::env
