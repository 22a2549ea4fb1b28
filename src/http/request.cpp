/*
 * Turns a forbidden step into a message for fatal, with states as enumerator numbers: Ended to
 * Head reads "from 5 to 0".
 */
#include "http/request.hpp"

#include <fmt/format.h>

#include "core/fatal.hpp"

namespace tvcr::http {

void invalid_phase_step(Phase from, Phase to) {
  fatal("request phase",
        fmt::format("no transition from {} to {}", static_cast<int>(from), static_cast<int>(to)));
}

void invalid_body_step(BodyRead from, BodyRead to) {
  fatal("request body",
        fmt::format("no transition from {} to {}", static_cast<int>(from), static_cast<int>(to)));
}

}  // namespace tvcr::http
