// Any bytes give a URL or a named failure, and what parses is stable: the href reparses to
// itself, the getters slice it consistently, and the setters keep it parseable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

using tvcr::url::Url;

void check(bool ok) {
  if (!ok) std::abort();
}

// The href put back together from the getters.
std::string assemble(const Url& url) {
  std::string out(url.scheme());
  out += ':';
  if (url.has_host()) {
    out += "//";
    if (!url.username().empty() || !url.password().empty()) {
      out += url.username();
      if (!url.password().empty()) out.append(":").append(url.password());
      out += '@';
    }
    out += url.host();
    if (!url.port_text().empty()) out.append(":").append(url.port_text());
  } else if (!url.has_opaque_path() && url.path().substr(0, 2) == "//") {
    out += "/.";
  }
  out += url.path();
  if (auto q = url.query()) out.append("?").append(*q);
  if (auto f = url.fragment()) out.append("#").append(*f);
  return out;
}

void check_stable(const Url& url) {
  check(assemble(url) == url.href());
  auto again = tvcr::url::parse(url.href());
  check(again.has_value() && again->href() == url.href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Up to the first NUL: the input; after it: a base, then a path for the setter.
  const std::size_t cut = bytes.find('\0');
  const std::string_view input = bytes.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? "" : bytes.substr(cut + 1);

  auto url = tvcr::url::parse(input);
  if (!url) {
    check(!tvcr::url::to_string(url.error()).empty());
  } else {
    check_stable(*url);
    Url copy = *url;
    copy.set_pathname(rest);
    check_stable(copy);
    copy.set_query(rest);
    check_stable(copy);
    copy.set_search("");
    check_stable(copy);
  }

  if (auto base = tvcr::url::parse(rest)) {
    auto relative = tvcr::url::parse(input, &*base);
    if (relative) check_stable(*relative);
  }
  return 0;
}
