#include "app/startup.hpp"

#include "app/serve.hpp"
#include "log/log.hpp"
#include "settings/settings.hpp"

namespace tvcr::app {

Status run_startup(const AppOpts& opts) {
  log::init_logging(opts.systemd);
  log::info(log::target::root, "{} {}", kTitle, kVersion);

  auto settings = Settings::from_env();
  if (!settings) return std::move(settings).error();

  // The working copy, the rebranding pass and the server follow here as they land.
  const std::filesystem::path served(settings->dir);
  return serve(std::move(*settings), served);
}

}  // namespace tvcr::app
