#pragma once
// Compressing a whole file's bytes with one content coding: the one place that speaks
// libbrotli, zlib and libzstd. Each coding runs at its strongest level, since a variant is built
// once, at start-up, and then sent many times.
#include <string>
#include <string_view>

#include "settings/delivery.hpp"

namespace tvcr::spa {

// Replaces `out` with the encoded bytes. False when the library fails (it reports no reason
// worth more than that: the variant is then simply not built).
bool encode(Coding coding, std::string_view input, std::string& out);

}  // namespace tvcr::spa
