#pragma once
// From a request target to a path relative to the static root, refusing what names no servable
// file: encoded slashes, hidden files, and segments that some file systems treat specially.
#include <optional>
#include <string>
#include <string_view>

namespace tvcr::spa {

struct PathError {
  enum class Kind { NotUtf8, EncodedSlash, BadStart, BadEnd };
  Kind kind;
  char character = 0;  // the offending character, for EncodedSlash, BadStart and BadEnd
};

// The path of a request target: the origin form up to "?", or the path of an absolute form.
std::string_view target_path(std::string_view target);

// Percent-decodes `path` as a whole and resolves its segments into `relative`: "a/b/c", or ""
// for the root. Empty segments are skipped and ".." drops the previous segment (nothing at the
// root), so the result never leaves the root. `decoded` is scratch space. The result may contain
// NUL bytes (from %00), which name no file.
std::optional<PathError> resolve_path(std::string_view path, std::string& decoded,
                                      std::string& relative);

// Appends the 400 answer's text.
void append_message(std::string& out, const PathError& error);

}  // namespace tvcr::spa
