#pragma once
// The service manager's side channels (libsystemd): readiness, status, stopping and watchdog
// notifications, and a listening socket passed in by socket activation. Without a service
// manager (no NOTIFY_SOCKET, no LISTEN_FDS) all of this is inert.
#include <optional>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"
#include "http/server.hpp"

namespace tvcr::app {

// The server events that notify the service manager, or no hook at all when there is none.
http::ServerEvents service_manager_events();

// The one listening TCP socket passed by the service manager, if any. Nothing passed: an empty
// optional. Anything but exactly one listening TCP socket: an error.
Expected<std::optional<UniqueFd>, SysError> inherited_listener();

}  // namespace tvcr::app
