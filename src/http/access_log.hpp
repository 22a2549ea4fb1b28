#pragma once
// The access record: %a "%r" %s %b "%{Referer}i" "%{User-Agent}i" %T
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "log/log.hpp"

namespace tvcr::http {

inline constexpr std::string_view kAccessTarget = log::target::http_access;

struct AccessRecord {
  std::optional<std::uint32_t> peer_ipv4;  // host byte order
  std::string_view method;
  std::string_view target;  // as received
  unsigned version = 11;    // 10 or 11
  unsigned status = 0;
  std::uint64_t body_bytes = 0;
  std::optional<std::string_view> referer;
  std::optional<std::string_view> user_agent;
  double seconds = 0;
};

// Appends the record's message to out.
void format_access(fmt::memory_buffer& out, const AccessRecord& record);

// Writes the record at info level under kAccessTarget.
void write_access(const AccessRecord& record);

}  // namespace tvcr::http
