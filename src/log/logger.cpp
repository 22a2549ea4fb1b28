/*
 * Carries a record from the facade to stderr. dispatch() hands it to the installed Logger, which
 * filters, formats the message, tests the pattern, and then either writes the line or appends it
 * to the thread's HeldLines. Held text leaves when the scheduled flush runs, when it reaches the
 * size limit, or before a line that may not wait. One mutex covers the writes of all threads.
 * Until init_logging has run, the maximum level is Off and nothing is logged.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "core/env.hpp"

namespace tvcr::log {

namespace detail {
std::atomic<std::uint8_t> max_level{0};
}  // namespace detail

namespace {

constexpr std::string_view kBrightBlack = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kRootPrefix = "tal_vessa_console_runner::";

// Indexed by the enum's number, so the table must keep the order of Level.
std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 6> kNames = {"OFF",  "ERROR", "WARN",
                                                             "INFO", "DEBUG", "TRACE"};
  return kNames[static_cast<std::size_t>(level)];
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[1;31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

void append(fmt::memory_buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// The current second as RFC 3339, formatted once per second and thread.
void append_timestamp(fmt::memory_buffer& out, std::time_t now) {
  // The start value of -1 differs from a real current second, so the first call on a thread fills
  // the cache.
  thread_local std::time_t cached_second = -1;
  thread_local char cached[32];
  thread_local std::size_t cached_len = 0;
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached_len = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%SZ", &tm);
    cached_second = now;
  }
  append(out, std::string_view(cached, cached_len));
}

// A write may take part of the data; the loop goes on from the first unsent byte and repeats calls
// cut short by a signal.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a lost line is not worth stopping for
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Created on first use, so it also serves the warnings that init_logging prints before a logger
// exists.
std::mutex& stderr_lock() {
  static std::mutex m;
  return m;
}

// Lines held by a thread until its owner flushes them; bounded, so that a long turn of a busy
// loop writes early rather than growing the buffer.
struct HeldLines {
  // 32 KiB of text triggers an early write. A buffer grown beyond four times that, 128 KiB, is
  // given back after a flush.
  static constexpr std::size_t kFlushAt = 32 * 1024;
  FlushScheduler schedule = nullptr;
  void* context = nullptr;
  // The logger whose lines are in the text, null when there are none. log() does not mix lines of
  // a second logger into the buffer.
  const Logger* writer = nullptr;
  // True from the call of schedule until flush_held_lines(). An early flush leaves it set, because
  // the scheduled call is still to come and will serve the lines held since.
  bool flush_pending = false;
  fmt::memory_buffer text;

  void flush() {
    if (text.size() > 0 && writer != nullptr) {
      writer->write_lines(std::string_view(text.data(), text.size()));
    }
    text.clear();
    // A burst of long lines must not pin its buffer for the life of the thread.
    if (text.capacity() > 4 * kFlushAt) text = fmt::memory_buffer();
    writer = nullptr;
  }
};

HeldLines& held() {
  thread_local HeldLines lines;
  return lines;
}

// Installed once by init_logging, never replaced.
std::unique_ptr<Logger>& installed() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

}  // namespace

// The order of the tests is the precedence. "always" and "never" settle it; another style value
// falls through to the environment, where NO_COLOR beats CLICOLOR_FORCE and both beat the terminal
// check.
bool choose_colour(const ColourEnv& env) {
  if (env.style == "always") return true;
  if (env.style == "never") return false;
  // For these two variables, set but empty counts as not set.
  const auto non_empty = [](const auto& v) { return v && !v->empty(); };
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force)) return true;
  if (env.clicolor == "0") return false;
  if (!env.stderr_is_terminal) return false;
  if (env.term && *env.term != "dumb") return true;
  // Reached on a terminal whose TERM is unset or "dumb". A CLICOLOR of "0" has already returned,
  // so another value, or CI being present, turns colour on.
  return env.clicolor.has_value() || env.ci.has_value();
}

Logger::Logger(Filter filter, Mode mode, bool colour, int fd)
    : filter_(std::move(filter)), mode_(mode), colour_(colour && mode == Mode::Plain), fd_(fd) {}

void Logger::format_line(fmt::memory_buffer& out, Level level, std::string_view target,
                         std::string_view message, std::time_t now) const {
  if (mode_ == Mode::Systemd) {
    append(out, "[");
    append(out, level_name(level));
    append(out, "] [");
    // Removes each occurrence of the root prefix: "tal_vessa_console_runner::settings" prints as
    // "settings". The bare root target lacks the "::" and stays whole.
    for (std::size_t at; (at = target.find(kRootPrefix)) != std::string_view::npos;) {
      append(out, target.substr(0, at));
      target.remove_prefix(at + kRootPrefix.size());
    }
    append(out, target);
    append(out, "] ");
    append(out, message);
    append(out, "\n");
    return;
  }
  if (colour_) append(out, kBrightBlack);
  append(out, "[");
  if (colour_) append(out, kReset);
  append_timestamp(out, now);
  append(out, " ");
  if (colour_) append(out, level_colour(level));
  const std::string_view name = level_name(level);
  append(out, name);
  // Pads the name to five columns: INFO gets one space, ERROR none. A name longer than five would
  // make the subtraction wrap.
  append(out, std::string_view("     ", 5 - name.size()));
  if (colour_) append(out, kReset);
  if (!target.empty()) {
    append(out, " ");
    append(out, target);
  }
  if (colour_) append(out, kBrightBlack);
  append(out, "]");
  if (colour_) append(out, kReset);
  append(out, " ");
  // Continuation lines are indented by four spaces, so they can't be taken for the start of a new
  // record.
  for (std::size_t nl; (nl = message.find('\n')) != std::string_view::npos;) {
    append(out, message.substr(0, nl));
    append(out, "\n    ");
    message.remove_prefix(nl + 1);
  }
  append(out, message);
  append(out, "\n");
}

void Logger::write_lines(std::string_view text) const {
  std::lock_guard lock(stderr_lock());
  write_all(fd_, text.data(), text.size());
}

void Logger::log(Level level, std::string_view target, fmt::string_view format,
                 fmt::format_args args) {
  // Tested before formatting, so a refused record costs no formatting. The facade's check uses the
  // highest level of any directive and lets through records that this target's directive refuses.
  if (!filter_.admits(level, target)) return;
  // Kept per thread, so their memory is reused from record to record without a lock.
  thread_local fmt::memory_buffer message;
  thread_local fmt::memory_buffer line;
  message.clear();
  fmt::vformat_to(std::back_inserter(message), format, args);
  const std::string_view text(message.data(), message.size());
  if (!filter_.matches_message(text)) return;
  HeldLines& h = held();
  // Level numbers grow with verbosity: Info (3) and above may wait, Error (1) and Warn (2) may
  // not. Without a scheduler nobody would flush, so such threads write directly.
  const bool hold =
      h.schedule != nullptr && level >= Level::Info && (h.writer == nullptr || h.writer == this);
  if (!hold) {
    // Earlier held lines must go out first, or this line would overtake them.
    h.flush();
    line.clear();
    format_line(line, level, target, text, std::time(nullptr));
    write_lines(std::string_view(line.data(), line.size()));
    return;
  }
  h.writer = this;
  format_line(h.text, level, target, text, std::time(nullptr));
  if (h.text.size() >= HeldLines::kFlushAt) return h.flush();
  // One scheduled flush covers the lines held until it runs, so later lines do not ask again.
  if (!h.flush_pending) {
    h.flush_pending = true;
    h.schedule(h.context);
  }
}

// Lines held under the old scheduler are written before it is replaced. A null schedule ends
// holding on this thread.
void hold_lines_on_this_thread(FlushScheduler schedule, void* context) {
  HeldLines& h = held();
  h.flush();
  h.schedule = schedule;
  h.context = context;
  h.flush_pending = false;
}

void flush_held_lines() {
  HeldLines& h = held();
  // Cleared so that the next held line schedules a flush again.
  h.flush_pending = false;
  h.flush();
}

namespace detail {
void dispatch(Level level, std::string_view target, fmt::string_view format,
              fmt::format_args args) {
  if (auto& logger = installed()) logger->log(level, target, format, args);
}
}  // namespace detail

void init_logging(bool systemd) {
  auto& slot = installed();
  if (slot) return;
  std::optional<std::string_view> text = env::text("TAL_VESSA_LOG");
  // With no filter text, plain mode shows info and up, while systemd mode falls to errors only.
  if (!text && !systemd) text = "info";
  std::vector<std::string> warnings;
  Filter filter = text ? Filter::parse(*text, &warnings) : Filter::errors_only();
  // The logger is not installed yet, so the warnings go straight to stderr and no filter can hide
  // them.
  for (const auto& w : warnings) {
    const std::string line = fmt::format("warning: {}, ignoring it\n", w);
    std::lock_guard lock(stderr_lock());
    write_all(STDERR_FILENO, line.data(), line.size());
  }
  ColourEnv ce{env::text("TAL_VESSA_LOG_STYLE"),
               env::raw("NO_COLOR"),
               env::raw("CLICOLOR_FORCE"),
               env::raw("CLICOLOR"),
               env::raw("TERM"),
               env::raw("CI"),
               ::isatty(STDERR_FILENO) == 1};
  // Must be read before the filter is moved into the logger.
  const Level max = filter.max_level();
  slot = std::make_unique<Logger>(std::move(filter), systemd ? Mode::Systemd : Mode::Plain,
                                  choose_colour(ce), STDERR_FILENO);
  detail::max_level.store(static_cast<std::uint8_t>(max), std::memory_order_release);
}

}  // namespace tvcr::log
