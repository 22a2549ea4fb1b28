#pragma once
// What the forwarder reads from an upstream answer's head: its bound, and where a redirect
// points. The browser's connection applies the header policy as it renders the head.
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "forward/transfer_seam.hpp"

namespace tvcr::forward {

// The most bytes one upstream head may take, status line and empty line included: the same
// bound as the server's own request heads, for HTTP/1.1 and HTTP/2 alike. A head within it
// never reaches the 65,533-byte limit of a name or value in Beast's fields, which would throw.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// The first Location field's value, for following a redirect.
std::optional<std::string_view> location_of(std::span<const HeadField> fields);

}  // namespace tvcr::forward
