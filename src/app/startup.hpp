#pragma once
// The start-up sequence: logging, version line, settings, working copy, serve.
#include "app/app_opts.hpp"
#include "core/sys_error.hpp"

namespace tvcr::app {

// Runs from step 2 on (the command line is already parsed). Returns the error that ended it.
Status run_startup(const AppOpts& opts);

}  // namespace tvcr::app
