#pragma once
// The host parser: domains, IPv4 and IPv6 addresses, opaque hosts.
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace tvcr::url::detail {

// Parses the host text of a URL and appends its serialisation to out. Special schemes get
// domains and IPv4 addresses; other schemes get opaque hosts. IPv6 in brackets works for both.
std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out);

// Hosts ending in a number ("1.2.3", "a.0x1f") must be IPv4 addresses.
bool ends_in_a_number(std::string_view domain);

}  // namespace tvcr::url::detail
