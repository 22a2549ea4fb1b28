#pragma once
// The log filter: directives by target prefix, and an optional message pattern.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "log/log.hpp"

namespace tvcr::log {

struct Directive {
  std::optional<std::string> prefix;  // none: every target
  Level level = Level::Error;
};

class Filter {
 public:
  // Parses TAL_VESSA_LOG text. Each problem adds one warning text (without the
  // "warning: ..., ignoring it" frame). With no valid directive the filter admits errors only.
  static Filter parse(std::string_view text, std::vector<std::string>* warnings);
  // The filter used when there is no filter text at all.
  static Filter errors_only();

  // Whether the directive for this target admits the level (the message is checked apart).
  bool admits(Level level, std::string_view target) const;
  bool matches_message(std::string_view message) const;
  bool has_pattern() const { return pattern_ != nullptr; }
  // The most verbose level of any directive.
  Level max_level() const;
  // Longest prefix first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  std::shared_ptr<const re2::RE2> pattern_;
};

std::optional<Level> parse_level(std::string_view name);

}  // namespace tvcr::log
