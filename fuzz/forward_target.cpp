// The request target as a browser may send it, through the upstream URL rewrite: the result is
// a URL whose path stays under /v1/, or a refusal; never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/fatal.hpp"
#include "forward/response_headers.hpp"
#include "forward/upstream_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tvcr::url::Url base = tvcr::url::parse("https://api.example:8443/base?x=1").value();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string target = "/api/v1/";
  target.append(input.substr(0, input.find('\n')));
  if (const auto url = tvcr::forward::upstream_url(base, target)) {
    if (!url->path().starts_with("/v1/")) tvcr::fatal("rewrite left /v1/", url->href());
    if (url->host() != "api.example") tvcr::fatal("rewrite changed the host", url->href());
  }
  // The rest, line by line, as the upstream's head.
  tvcr::forward::ResponseHeadBuilder head;
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line =
        rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    head.feed(line);
    rest.remove_prefix(line.size());
  }
  return 0;
}
