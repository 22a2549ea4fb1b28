#include "app/startup.hpp"

#include "log/log.hpp"
#include "settings/settings.hpp"

namespace tvcr::app {

Status run_startup(const AppOpts& opts) {
  log::init_logging(opts.systemd);
  log::info(log::target::root, "{} {}", kTitle, kVersion);

  auto settings = Settings::from_env();
  if (!settings) return std::move(settings).error();

  // The working copy, the rebranding pass and the server follow here as they land.
  return std::nullopt;
}

}  // namespace tvcr::app
