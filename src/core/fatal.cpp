/*
 * Ends the process on a broken invariant: the report is formatted whole, written straight to the
 * standard error descriptor, and the process leaves with status 101, running no destructors or
 * atexit handlers. A refused state change reaches the same exit through invalid_step.
 */
#include "core/fatal.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/phase_table.hpp"

namespace tvcr {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

void set_thread_name(std::string_view name) {
  // The kernel refuses a name over 15 bytes outright instead of cutting it, so it is cut here
  // first.
  std::string truncated(name.substr(0, 15));
  pthread_setname_np(pthread_self(), truncated.c_str());
}

void fatal(std::string_view message, std::string_view error_description, SourceLocation where) {
  const std::string report =
      fmt::format("thread '{}' panicked at {}:{}:{}:\n{}: {}\n", current_thread_name(), where.file,
                  where.line, where.column, message, error_description);
  // One write so the report is not interleaved with log lines of other threads.
  std::size_t done = 0;
  while (done < report.size()) {
    const ssize_t n = ::write(STDERR_FILENO, report.data() + done, report.size() - done);
    // A write that fails gives up on the report, so the exit below is still reached.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::_Exit(101);
}

void invalid_step(const char* what, unsigned from, unsigned to) {
  fatal(what, fmt::format("no transition from {} to {}", from, to));
}

}  // namespace tvcr
