#pragma once
// The command line: one flag, --systemd, plus -h/--help and -V/--version.
#include <optional>

namespace tvcr::app {

struct AppOpts {
  bool systemd = false;
};

// Parses argv. Help and the version go to stdout and usage errors (with the usage line) to stderr;
// in both cases the exit status is returned instead of options.
struct ParsedArgs {
  std::optional<AppOpts> opts;
  int exit_status = 0;
};
ParsedArgs parse_args(int argc, const char* const* argv);

}  // namespace tvcr::app
