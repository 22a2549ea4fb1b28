#include "app/startup.hpp"

#include "app/serve.hpp"
#include "app/version.hpp"
#include "log/log.hpp"
#include "rebrand/prepare.hpp"
#include "rebrand/working_copy.hpp"
#include "settings/settings.hpp"

namespace tvcr::app {

Status run_startup(const AppOpts& opts) {
  log::init_logging(opts.systemd);
  log::info(log::target::root, "{} {}", kTitle, kVersion);

  auto settings = Settings::from_env();
  if (!settings) return std::move(settings).error();

  // Owned here for the whole run: leaving this function, by any return, deletes the copy.
  auto working_copy = rebrand::WorkingCopy::create();
  if (!working_copy) return std::move(working_copy).error();
  if (auto err = rebrand::prepare_working_copy(*settings, *working_copy)) return err;

  return serve(std::move(*settings), working_copy->path());
}

}  // namespace tvcr::app
