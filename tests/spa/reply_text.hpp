#pragma once
// Reading a decided answer back in tests: a header's value and the body's bytes.
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "spa/static_service.hpp"

namespace tvcr::spa {

// The value of a rendered header line, or "<none>".
inline std::string header(const Reply& reply, std::string_view name) {
  const std::string key = fmt::format("{}: ", name);
  std::string_view fields = reply.fields;
  while (!fields.empty()) {
    const auto end = fields.find("\r\n");
    const auto line = fields.substr(0, end);
    if (line.substr(0, key.size()) == key) return std::string(line.substr(key.size()));
    fields.remove_prefix(end + 2);
  }
  return "<none>";
}

inline std::string body(const Reply& reply) {
  if (!reply.has_file()) return std::string(reply.body());
  std::string bytes(reply.length, '\0');
  const auto n =
      ::pread(reply.file_fd(), bytes.data(), bytes.size(), static_cast<off_t>(reply.offset));
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

}  // namespace tvcr::spa
