#pragma once
// The serve operation: the serving log lines, the listening socket, the workers, and the wait
// until a signal stops the server.
#include <filesystem>

#include "core/sys_error.hpp"
#include "settings/settings.hpp"
#include "spa/static_service.hpp"

namespace tvcr::app {

// Serves the working copy until the server stops. The working copy itself stays with the caller.
Status serve(Settings settings, const std::filesystem::path& working_copy,
             spa::DeliveryConfig delivery = {});

}  // namespace tvcr::app
