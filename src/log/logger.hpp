#pragma once
// The one logger behind the facade: filter, line format and the locked write to stderr.
#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <string_view>

#include "log/filter.hpp"

namespace tvcr::log {

enum class Mode { Plain, Systemd };

struct ColourEnv {
  std::optional<std::string_view> style;  // TAL_VESSA_LOG_STYLE
  std::optional<std::string_view> no_color, clicolor_force, clicolor, term, ci;
  bool stderr_is_terminal = false;
};
bool choose_colour(const ColourEnv& env);

class Logger {
 public:
  Logger(Filter filter, Mode mode, bool colour, int fd);

  const Filter& filter() const { return filter_; }
  // Filters, formats into the thread's buffer and writes one line (or holds it, see
  // hold_lines_on_this_thread).
  void log(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
  // Appends the complete line for a record to out.
  void format_line(fmt::memory_buffer& out, Level level, std::string_view target,
                   std::string_view message, std::time_t now) const;
  // Writes text, made of whole lines, in one locked write.
  void write_lines(std::string_view text) const;

 private:
  Filter filter_;
  Mode mode_;
  bool colour_;
  int fd_;
};

}  // namespace tvcr::log
