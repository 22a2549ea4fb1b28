/*
 * Yields a listening socket together with the port and address text it really has. A port number
 * goes through bind_listener, which creates the socket, and an inherited descriptor through
 * adopt_listener, which only adjusts its flags. Both end in describe, and ownership of the
 * descriptor moves along into the BoundSocket.
 */
#include "http/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

namespace tvcr::http {

namespace {

Expected<BoundSocket, SysError> describe(UniqueFd fd) {
  // Room for either address family; which one it holds is known only from ss_family after the
  // call.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // The kernel is asked because after a bind to port 0 only it knows the port it picked.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Unexpected{SysError::last()};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    const std::uint16_t port = ntohs(in6.sin6_port);
    // The brackets keep the colons of the address apart from the one before the port, as in
    // "[::]:4200".
    return BoundSocket{std::move(fd), port, true, fmt::format("[{}]:{}", text, port)};
  }
  if (addr.ss_family != AF_INET) return Unexpected{SysError::from_errno(EAFNOSUPPORT)};
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(addr);
  ::inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
  const std::uint16_t port = ntohs(in4.sin_port);
  return BoundSocket{std::move(fd), port, false, fmt::format("{}:{}", text, port)};
}

}  // namespace

Expected<BoundSocket, SysError> bind_listener(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Unexpected{SysError::last()};
  const int on = 1;
  // Must come before bind to have an effect: it lets a restarted server bind while old connections
  // linger in TIME_WAIT.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return Unexpected{SysError::last()};
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Unexpected{SysError::last()};
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return Unexpected{SysError::last()};
  return describe(std::move(fd));
}

Expected<BoundSocket, SysError> adopt_listener(UniqueFd fd) {
  // The accept loop drains the queue until EAGAIN, so a blocking socket would stall it.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // The flags already set are kept by the OR, and a failed F_GETFL stops here before its -1 could
  // be written back.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Unexpected{SysError::last()};
  }
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return Unexpected{SysError::last()};
  return describe(std::move(fd));
}

// Best effort: on failure the process goes on with the limit it has.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tvcr::http
