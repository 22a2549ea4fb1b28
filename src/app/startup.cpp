#include "app/startup.hpp"

#include <signal.h>

#include "app/delivery.hpp"
#include "app/serve.hpp"
#include "app/version.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "rebrand/prepare.hpp"
#include "rebrand/working_copy.hpp"
#include "settings/settings.hpp"

namespace tvcr::app {

namespace {

const char* signal_name(int number) {
  switch (number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGQUIT";
  }
}

// Takes a stop signal that arrived since the last look (they are blocked until the server
// runs). A stop asked for during start-up ends it as a normal stop would: the working copy is
// removed on the way out and the status is 0.
bool stop_requested() {
  const sigset_t stop = http::stop_signals();
  const timespec now{};
  const int number = ::sigtimedwait(&stop, nullptr, &now);
  if (number <= 0) return false;
  log::info(log::target::root, "{} received during start-up; stopping", signal_name(number));
  return true;
}

}  // namespace

Status run_startup(const AppOpts& opts) {
  log::init_logging(opts.systemd);
  log::info(log::target::root, "{} {}", kTitle, kVersion);

  auto settings = Settings::from_env();
  if (!settings) return std::move(settings).error();

  // Owned here for the whole run: leaving this function, by any return, deletes the copy.
  auto working_copy = rebrand::WorkingCopy::create();
  if (!working_copy) return std::move(working_copy).error();
  if (stop_requested()) return std::nullopt;
  if (auto err = rebrand::prepare_working_copy(*settings, *working_copy)) return err;
  if (stop_requested()) return std::nullopt;
  auto delivery = prepare_delivery(*settings, working_copy->path());
  if (!delivery) return std::move(delivery).error();
  if (stop_requested()) return std::nullopt;

  return serve(std::move(*settings), working_copy->path(), std::move(*delivery));
}

}  // namespace tvcr::app
