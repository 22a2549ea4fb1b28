/*
 * Formats a path and its error as plain or debug text, and folds both into one system error.
 */
#include "rebrand/path_error.hpp"

#include <fmt/format.h>

#include "rebrand/debug_text.hpp"

namespace tvcr::rebrand {

std::string PathError::text() const {
  return fmt::format("{} at path {}", err.text(), debug_quote(path));
}

std::string PathError::debug() const {
  return fmt::format("PathError {{ path: {}, err: {} }}", debug_quote(path), debug_form(err));
}

SysError PathError::into_sys_error() const {
  // The kind stays testable; the path survives only inside the text.
  return SysError::with_payload(err.kind(), text());
}

}  // namespace tvcr::rebrand
