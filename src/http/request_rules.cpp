/*
 * Matches the whole Expect value, ignoring case: "100-Continue" counts, an empty or longer value
 * does not.
 */
#include "http/request_rules.hpp"

#include <boost/beast/core/string.hpp>

namespace tvcr::http {

bool awaits_continue(unsigned version, std::string_view expect, bool body_bytes_came) {
  return version == 11 && !body_bytes_came &&
         boost::beast::iequals({expect.data(), expect.size()}, "100-continue");
}

}  // namespace tvcr::http
