#pragma once
// The running server: one accept thread that hands connections to the workers in rotation and
// owns the signal handling, and the worker threads.
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/sys_error.hpp"
#include "http/application.hpp"
#include "http/listener.hpp"

namespace tvcr::http {

inline constexpr std::size_t kMaxWorkers = 512;

// What the server tells its supervisor (the service manager). Every hook is optional and runs
// on the accept thread.
struct ServerEvents {
  // Once, when the socket listens and every worker's loop runs.
  std::function<void(std::string_view address, std::size_t workers)> ready;
  // Once, when a signal starts the shutdown.
  std::function<void()> stopping;
  // Every `alive_interval` while every worker's loop answered within the previous interval.
  std::function<void()> alive;
  std::chrono::microseconds alive_interval{0};
};

// The signals that stop the server. The process blocks them before it starts any thread; the
// accept thread alone takes them, once its handlers are in place.
sigset_t stop_signals();

// Starts the workers and the accept thread and blocks until a signal has stopped them.
// `workers` is between 1 and kMaxWorkers (the caller's invariant).
Status run_server(BoundSocket socket, std::size_t workers, const AppFactory& factory,
                  const ServerEvents& events = {});

}  // namespace tvcr::http
