#pragma once
// The in-memory part of the rebranding pass.
#include <optional>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace tvcr::rebrand {

// Replaces every occurrence of `pattern` in `in`, left to right and without overlaps, into `out`.
// Returns false, leaving `out` alone, when there is none.
bool replace_all(std::string_view in, std::string_view pattern, std::string_view replacement,
                 std::string& out);

// Whether any of the three patterns occurs: one pass, so that files without them cost no more
// than reading them.
bool contains_any_pattern(std::string_view text);

// The three replacements for one brand, applied in order.
class Rebrander {
 public:
  explicit Rebrander(std::string_view brand);

  // Puts the rebranded text into `out` and returns true when it differs from `in`.
  bool apply(std::string_view in, std::string& out);

 private:
  std::string brand_;
  std::string title_;
  std::string scratch_[2];
};

// utf8::validate with a fast path over ASCII, for whole files.
std::optional<utf8::Utf8Error> check_utf8(std::string_view bytes);

}  // namespace tvcr::rebrand
