#include "app/app_opts.hpp"

#include <cstdio>
#include <string_view>

#include <CLI/CLI.hpp>

namespace tvcr::app {

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App cli{"", "tal-vessa-console-runner"};
  AppOpts opts;
  cli.add_flag("--systemd", opts.systemd,
               "Run under systemd (suppress duplicate timestamps when logging and things like "
               "that)");
  const auto usage = [&] {
    return std::string("Usage: tal-vessa-console-runner [OPTIONS]\n\nFor more information, try "
                       "'--help'.\n");
  };
  try {
    // The flag takes no value: "--systemd=true" is as much a usage error as "--systemd=x".
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--") break;
      if (arg.starts_with("--systemd=")) {
        throw CLI::ArgumentMismatch(
            "unexpected value '" + std::string(arg.substr(10)) + "' for '--systemd' found; no more were expected");
      }
    }
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(cli.help().c_str(), stdout);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "error: %s\n\n%s", e.what(), usage().c_str());
    return {std::nullopt, 2};
  }
  return {opts, 0};
}

}  // namespace tvcr::app
