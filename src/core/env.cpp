/*
 * Looks up process environment variables as views into the environment's own storage, so a later
 * setenv or putenv can leave a returned view dangling.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace tvcr::env {

std::optional<std::string_view> raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

std::optional<std::string_view> text(const char* name) {
  auto value = raw(name);
  if (value && !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

}  // namespace tvcr::env
