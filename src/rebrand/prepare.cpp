/*
 * Copies the static tree into the working copy, then rebrands the HTML there if a brand is set.
 * The order matters, as the second step rewrites the copied files in place.
 */
#include "rebrand/prepare.hpp"

#include "core/fatal.hpp"
#include "log/log.hpp"
#include "rebrand/copy_tree.hpp"
#include "rebrand/rebrand_html.hpp"

namespace tvcr::rebrand {

Status prepare_working_copy(const Settings& settings, const WorkingCopy& working_copy) {
  if (log::enabled(log::Level::Debug)) {
    log::debug(log::target::rebrand, "Copying {} to {}", settings.dir, working_copy.display());
  }
  if (auto err = copy_tree(settings.dir, working_copy.path())) fatal("Failed", err->debug());
  if (settings.brand) return rebrand_html(working_copy.path(), *settings.brand);
  return std::nullopt;
}

}  // namespace tvcr::rebrand
