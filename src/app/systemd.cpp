#include "app/systemd.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "log/log.hpp"

namespace tvcr::app {

namespace {

// A lost notification must not stop the server; the service manager notices on its own.
void notify(const std::string& state) {
  const int r = ::sd_notify(0, state.c_str());
  if (r < 0) log::debug(log::target::root, "sd_notify failed: {}", SysError::os_text(-r));
}

}  // namespace

http::ServerEvents service_manager_events() {
  http::ServerEvents events;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return events;

  events.ready = [](std::string_view address, std::size_t workers) {
    notify(fmt::format("READY=1\nSTATUS=Listening on {} with {} workers", address, workers));
  };
  events.stopping = [] { notify("STOPPING=1\nSTATUS=Stopping"); };
  std::uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Twice per period, so that one late tick does not get the service killed.
    events.alive_interval = std::chrono::microseconds(usec / 2);
    events.alive = [] { notify("WATCHDOG=1"); };
  }
  return events;
}

Expected<std::optional<UniqueFd>, SysError> inherited_listener() {
  // Unsets LISTEN_FDS and LISTEN_PID, so they do not leak to anything started later.
  const int count = ::sd_listen_fds(1);
  if (count < 0) return Unexpected(SysError::from_errno(-count));
  if (count == 0) return std::optional<UniqueFd>{};
  UniqueFd fd(SD_LISTEN_FDS_START);
  if (count != 1) {
    for (int extra = SD_LISTEN_FDS_START + 1; extra < SD_LISTEN_FDS_START + count; ++extra) {
      ::close(extra);
    }
    return Unexpected(SysError::with_payload(
        ErrorKind::InvalidInput,
        fmt::format("{} sockets passed by the service manager; expected one", count)));
  }
  const int r = ::sd_is_socket_inet(fd.get(), AF_UNSPEC, SOCK_STREAM, 1, 0);
  if (r < 0) return Unexpected(SysError::from_errno(-r));
  if (r == 0) {
    return Unexpected(SysError::with_payload(
        ErrorKind::InvalidInput,
        "the socket passed by the service manager is not a listening TCP socket"));
  }
  return std::optional<UniqueFd>{std::move(fd)};
}

}  // namespace tvcr::app
