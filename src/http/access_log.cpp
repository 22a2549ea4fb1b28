#include "http/access_log.hpp"

#include <fmt/compile.h>

#include <iterator>

#include "http/wire_text.hpp"
#include "log/log.hpp"

namespace tvcr::http {
namespace {

bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b >= 0x7f) return false;
  }
  return true;
}

std::string_view header_or_dash(std::optional<std::string_view> value) {
  if (!value || !is_visible_ascii(*value)) return "-";
  return *value;
}

// The query part is left out when it is empty, so "/a?" is logged as "/a".
std::string_view logged_target(std::string_view target) {
  if (!target.empty() && target.back() == '?' && target.find('?') == target.size() - 1) {
    target.remove_suffix(1);
  }
  return target;
}

}  // namespace

void format_access(fmt::memory_buffer& out, const AccessRecord& r) {
  if (r.peer_ipv4) {
    char text[kIpv4TextMax];
    const std::string_view peer = ipv4_text(text, *r.peer_ipv4);
    out.append(peer.data(), peer.data() + peer.size());
  } else {
    out.push_back('-');
  }
  // A compiled format: parsing it at run time was most of a record's cost.
  fmt::format_to(std::back_inserter(out),
                 FMT_COMPILE(" \"{} {} HTTP/{}.{}\" {} {} \"{}\" \"{}\" {:.6f}"), r.method,
                 logged_target(r.target), r.version / 10, r.version % 10, r.status, r.body_bytes,
                 header_or_dash(r.referer), header_or_dash(r.user_agent), r.seconds);
}

void write_access(const AccessRecord& record) {
  fmt::memory_buffer line;
  format_access(line, record);
  log::info(kAccessTarget, "{}", std::string_view(line.data(), line.size()));
}

}  // namespace tvcr::http
