/*
 * Finds a redirect's target by a linear scan that ignores case; the view returned borrows the
 * field's text.
 */
#include "forward/response_headers.hpp"

#include <boost/beast/core/string.hpp>

namespace tvcr::forward {

std::optional<std::string_view> location_of(std::span<const HeadField> fields) {
  for (const HeadField& field : fields) {
    if (boost::beast::iequals(field.name, "location")) return field.value;
  }
  return std::nullopt;
}

}  // namespace tvcr::forward
