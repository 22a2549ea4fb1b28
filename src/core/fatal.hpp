#pragma once
// The one way out for a broken invariant: a report on standard error naming the thread and the
// source location, then an immediate end of the process without clean-up.
#include <source_location>
#include <string_view>

namespace tvcr {

[[noreturn]] void fatal(std::string_view message, std::string_view error_description,
                        std::source_location where = std::source_location::current());

// Names the calling thread for fatal reports (and the kernel, up to 15 bytes).
void set_thread_name(std::string_view name);

}  // namespace tvcr
