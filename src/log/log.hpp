#pragma once
// The process-wide log facade. Records above the installed maximum level cost one comparison and
// are never formatted; the rest go to the one logger installed by init_logging.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tvcr::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace target {
inline constexpr std::string_view root = "tal_vessa_console_runner";
inline constexpr std::string_view settings = "tal_vessa_console_runner::settings";
inline constexpr std::string_view rebrand = "tal_vessa_console_runner::rebrand";
// The HTTP server's own records (start-up, signals, stream errors) and its access log. They sit
// outside the program's prefix so that an operator can select the program and the server apart.
inline constexpr std::string_view http_server = "tvcr_http::server";
inline constexpr std::string_view http_access = "tvcr_http::access";
}  // namespace target

namespace detail {
// Off until the logger is installed; then the most verbose level of any directive.
extern std::atomic<std::uint8_t> max_level;
void dispatch(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<std::uint8_t>(level) <= detail::max_level.load(std::memory_order_relaxed);
}

template <class... Args>
inline void record(Level level, std::string_view target, fmt::format_string<Args...> format,
                   Args&&... args) {
  if (!enabled(level)) return;
  detail::dispatch(level, target, format, fmt::make_format_args(args...));
}

template <class... Args>
inline void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
inline void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Trace, target, f, std::forward<Args>(args)...);
}

// Holding lines: a thread that serves many requests per turn of its event loop (a worker) asks
// for its info, debug and trace lines to be collected and written together, so that workers do
// not meet on the write lock once per access record. `schedule(context)` is called when the
// first line is held after a flush; it must arrange for flush_held_lines() to run on this
// thread before the thread waits for anything again. Errors and warnings are never held: they
// flush what is held, then go out at once, so the order of lines is kept.
using FlushScheduler = void (*)(void* context);
void hold_lines_on_this_thread(FlushScheduler schedule, void* context);
// Writes the lines this thread holds, whole, in one locked write.
void flush_held_lines();

// Installs the one logger: plain mode (timestamps, colours) or systemd mode. Reads
// TAL_VESSA_LOG (the filter) and TAL_VESSA_LOG_STYLE (always, never, auto). Called once.
void init_logging(bool systemd);

}  // namespace tvcr::log
