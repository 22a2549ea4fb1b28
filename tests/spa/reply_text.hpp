#pragma once
// Asking the service in tests, and reading the decided answer back: a header's value and the
// body's bytes.
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "spa/static_service.hpp"

namespace tvcr::spa {

// The answer `service` decides for a request with these header fields (pairs of a field and
// its value).
template <typename Fields>
Reply answer(StaticService& service, std::string_view target, const Fields& fields,
             boost::beast::http::verb method = boost::beast::http::verb::get) {
  RequestHead request;
  request.method(method);
  request.target(target);
  for (const auto& [name, value] : fields) request.insert(name, value);
  Reply reply;
  service.handle(request, reply);
  return reply;
}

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
