#pragma once
// The one way out for a broken invariant: a report on standard error naming the thread and the
// source location, then an immediate end of the process without clean-up.
#include <string_view>
#if !defined(__clang__)
#include <source_location>
#endif

namespace tvcr {

// std::source_location needs a builtin that clang 14 lacks, and g++ 12 lacks __builtin_COLUMN.
struct SourceLocation {
  const char* file;
  unsigned line;
  unsigned column;
#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return {file, line, column};
  }
#else
  static constexpr SourceLocation current(
      std::source_location where = std::source_location::current()) {
    return {where.file_name(), static_cast<unsigned>(where.line()),
            static_cast<unsigned>(where.column())};
  }
#endif
};

[[noreturn]] void fatal(std::string_view message, std::string_view error_description,
                        SourceLocation where = SourceLocation::current());

// Names the calling thread for fatal reports (and the kernel, up to 15 bytes).
void set_thread_name(std::string_view name);

}  // namespace tvcr
