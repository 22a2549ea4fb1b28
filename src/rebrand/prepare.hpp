#pragma once
// Fills the working copy: the copy of the static tree, then the rebranding pass.
#include "core/sys_error.hpp"
#include "rebrand/working_copy.hpp"
#include "settings/settings.hpp"

namespace tvcr::rebrand {

// A failed copy is fatal; only the rebranding pass returns an error.
Status prepare_working_copy(const Settings& settings, const WorkingCopy& working_copy);

}  // namespace tvcr::rebrand
