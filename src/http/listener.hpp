#pragma once
// The listening socket: one IPv4 TCP socket on 0.0.0.0 with address reuse and close-on-exec.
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
};

Expected<BoundSocket, SysError> bind_listener(std::uint16_t port);

// Raises the soft limit of open descriptors to the hard limit.
void raise_descriptor_limit();

}  // namespace tvcr::http
