#pragma once
// The running server: one accept thread that hands connections to the workers in rotation and
// owns the signal handling, and the worker threads.
#include <cstddef>
#include <cstdint>

#include "core/sys_error.hpp"
#include "http/application.hpp"
#include "http/listener.hpp"

namespace tvcr::http {

inline constexpr std::size_t kMaxWorkers = 512;

// Starts the workers and the accept thread and blocks until a signal has stopped them.
// `workers` is between 1 and kMaxWorkers (the caller's invariant).
Status run_server(BoundSocket socket, std::size_t workers, const AppFactory& factory);

}  // namespace tvcr::http
