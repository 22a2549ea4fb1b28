#include "forward/response_headers.hpp"

#include <boost/beast/core/string.hpp>

#include "http/header_policy.hpp"

namespace tvcr::forward {

http::ResponseHead relayed_head(const UpstreamHead& upstream) {
  http::ResponseHead out;
  out.result(upstream.status);
  for (const HeadField& field : upstream.fields) {
    const auto known = boost::beast::http::string_to_field({field.name.data(), field.name.size()});
    if (!http::is_relayed(http::field_role(known))) continue;
    out.insert(known, {field.name.data(), field.name.size()},
               {field.value.data(), field.value.size()});
  }
  return out;
}

std::optional<std::string_view> location_of(std::span<const HeadField> fields) {
  for (const HeadField& field : fields) {
    if (boost::beast::iequals(field.name, "location")) return field.value;
  }
  return std::nullopt;
}

}  // namespace tvcr::forward
