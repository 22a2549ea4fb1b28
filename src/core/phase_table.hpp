#pragma once
// States as enums whose allowed steps are bit sets, one table per state type: the check on
// every step costs a load and a test, and a step outside the table is an invariant failure.
#include <cstdint>

namespace tvcr {

template <class... States>
constexpr std::uint16_t steps(States... to) {
  return static_cast<std::uint16_t>(((1u << static_cast<unsigned>(to)) | ... | 0u));
}

// The report of a step outside a table, `what` naming the state; out of line, so that the check
// inlined at every step stays small.
[[noreturn]] void invalid_step(const char* what, unsigned from, unsigned to);

// Moves `at` to `next` if `allowed` (the table's row for `at`) holds it.
template <class State>
void step_checked(const char* what, State& at, State next, std::uint16_t allowed) {
  if ((allowed & steps(next)) == 0) {
    invalid_step(what, static_cast<unsigned>(at), static_cast<unsigned>(next));
  }
  at = next;
}

}  // namespace tvcr
