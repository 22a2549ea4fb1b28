/*
 * Joins byte-string paths and moves them from one base to another.
 */
#include "rebrand/paths.hpp"

namespace tvcr::rebrand {

std::string join(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (name.empty()) return out;
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

std::string rebase(std::string_view path, std::string_view from, std::string_view to) {
  // `path` must start with `from`, which is not checked: "/a/b" from "/a" to "/t" gives "/t/b".
  std::string_view rel = path.substr(from.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return join(to, rel);
}

}  // namespace tvcr::rebrand
