// The request target as a browser may send it, through the upstream URL rewrite: the result is
// a URL whose path stays under /v1/, or a refusal; never a crash. The rest of the input is an
// upstream's answer, whose head takes the answer's header policy as the forward applies it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/fatal.hpp"
#include "forward/response_headers.hpp"
#include "forward/response_parser.hpp"
#include "forward/upstream_target.hpp"
#include "http/header_policy.hpp"

namespace {

struct Policy final : tvcr::forward::AnswerSink {
  bool on_upstream_head(const tvcr::forward::UpstreamHead& head) override {
    (void)tvcr::forward::location_of(head.fields);
    for (const tvcr::http::HeadField& f : head.fields) {
      if (tvcr::http::relayed_as(f.name, f.value) == tvcr::http::RelayedAs::Dropped) continue;
      if (!tvcr::http::is_safe_header_text(f.name) || !tvcr::http::is_safe_header_text(f.value)) {
        tvcr::fatal("a relayed field could split the head", f.name);
      }
      if (tvcr::http::field_rules(f.name).answer == tvcr::http::AnswerRule::Drop) {
        tvcr::fatal("a connection's own field was relayed", f.name);
      }
    }
    return true;
  }
  tvcr::forward::BodyTake on_upstream_body(std::string_view) override {
    return tvcr::forward::BodyTake::Taken;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tvcr::url::Url base = tvcr::url::parse("https://api.example:8443/base?x=1").value();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string target = "/api/v1/";
  target.append(input.substr(0, input.find('\n')));
  if (const auto url = tvcr::forward::upstream_url(base, target)) {
    if (!url->path().starts_with("/v1/")) tvcr::fatal("rewrite left /v1/", url->href());
    if (url->host() != "api.example") tvcr::fatal("rewrite changed the host", url->href());
  }
  Policy policy;
  tvcr::forward::ResponseParser::Scratch scratch;
  std::optional<tvcr::forward::ResponseParser> parser;
  parser.emplace(policy, scratch, tvcr::forward::kMaxHeadBytes, false);
  std::string_view rest = input.substr(
      input.find('\n') == std::string_view::npos ? input.size() : input.find('\n') + 1);
  while (!rest.empty()) {
    boost::beast::error_code ec;
    const std::size_t used = parser->put(boost::asio::buffer(rest.data(), rest.size()), ec);
    if (ec || used == 0) break;
    rest.remove_prefix(used);
    if (parser->is_done()) {
      if (parser->status() >= 200) break;
      parser.emplace(policy, scratch, tvcr::forward::kMaxHeadBytes, false);  // after an interim
    }
  }
  return 0;
}
