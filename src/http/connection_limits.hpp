#pragma once
// How long a connection may stay in each state, and how much of an unwanted request body it
// reads. The defaults are the server's; tests shorten them.
#include <chrono>
#include <cstdint>

namespace tvcr::http {

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;
  // Idle keep-alive, the first request's head, and discarding an unwanted request body.
  Duration head = std::chrono::seconds(5);
  // After our side is shut: how long the client may take to finish.
  Duration linger = std::chrono::seconds(1);
  // A peer that accepts no byte of the answer for this long is cut off.
  Duration send = std::chrono::seconds(60);
  // Request body bytes read only to be thrown away before the connection closes instead.
  std::uint64_t discard_bytes = 1024 * 1024;
};

}  // namespace tvcr::http
