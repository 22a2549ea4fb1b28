#pragma once
// The listening socket: either one IPv4 TCP socket on 0.0.0.0 with address reuse and
// close-on-exec, or a listening TCP socket handed over by the service manager.
#include <cstdint>
#include <string>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "core/unique_fd.hpp"

namespace tvcr::http {

inline constexpr int kListenBacklog = 1024;

struct BoundSocket {
  UniqueFd fd;
  std::uint16_t port = 0;  // the port actually bound (differs from the asked one for 0)
  bool ipv6 = false;       // an inherited socket may be IPv6 (dual-stack)
  std::string address;     // local address as the start-up line shows it, e.g. "0.0.0.0:4200"
};

Expected<BoundSocket, SysError> bind_listener(std::uint16_t port);

// Takes over a socket that is already bound and listening (socket activation): it is made
// non-blocking and close-on-exec, and its local address is read. The caller has checked that
// it is a listening TCP socket.
Expected<BoundSocket, SysError> adopt_listener(UniqueFd fd);

// Raises the soft limit of open descriptors to the hard limit.
void raise_descriptor_limit();

}  // namespace tvcr::http
