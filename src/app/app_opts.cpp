/*
 * Turns argv into options or an exit status. A scan first rejects values attached to the two long
 * flags, then CLI11 parses the rest. Help, version and usage errors leave the try block as
 * exceptions, and the handlers map them to output and a status of 0 or 2.
 */
#include "app/app_opts.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string_view>

#include "app/version.hpp"

namespace tvcr::app {

namespace {
// The same text as the version line of the log.
std::string fmt_version() {
  return std::string(kTitle) + " " + kVersion;
}
}  // namespace

ParsedArgs parse_args(int argc, const char* const* argv) {
  CLI::App cli{"", "tal-vessa-console-runner"};
  AppOpts opts;
  // The flag is bound by reference, so cli.parse writes straight into opts.
  cli.add_flag("--systemd", opts.systemd,
               "Run under systemd (suppress duplicate timestamps when logging and things like "
               "that)");
  cli.set_version_flag("-V,--version", fmt_version(), "Print the program title and version");
  const auto usage = [&] {
    return std::string(
        "Usage: tal-vessa-console-runner [OPTIONS]\n\nFor more information, try "
        "'--help'.\n");
  };
  try {
    // The flags take no value: "--systemd=true" is as much a usage error as "--systemd=x".
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      // What follows "--" is positional, so the scan must not read it as a flag.
      if (arg == "--") break;
      const auto eq = arg.find('=');
      if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
      const std::string name(arg.substr(0, eq));
      if (name == "--systemd" || name == "--version") {
        throw CLI::ArgumentMismatch("unexpected value '" + std::string(arg.substr(eq + 1)) +
                                    "' for '" + name + "' found; no more were expected");
      }
    }
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(cli.help().c_str(), stdout);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion&) {
    std::puts(fmt_version().c_str());
    return {std::nullopt, 0};
  } catch (const CLI::ParseError& e) {
    // The help and version exceptions also derive from ParseError, so this handler has to come
    // last; placed first, it would turn --help into an error with status 2.
    std::fprintf(stderr, "error: %s\n\n%s", e.what(), usage().c_str());
    return {std::nullopt, 2};
  }
  return {opts, 0};
}

}  // namespace tvcr::app
