#pragma once
// Compressing a whole file's bytes with one content coding: the one place that speaks
// libbrotli, zlib and libzstd. A variant is built once, at start-up, and readiness waits for it,
// so each coding runs at the strongest level that stays cheap: brotli 9 and zstd 12 cost a
// tenth of their top levels (brotli 11, zstd 19) for output about 8% larger, which still beats
// gzip by a fifth; gzip runs at 9, which costs little more than 6.
#include <string>
#include <string_view>

#include "settings/delivery.hpp"

namespace tvcr::spa {

// Replaces `out` with the encoded bytes. False when the library fails (it reports no reason
// worth more than that: the variant is then simply not built).
bool encode(Coding coding, std::string_view input, std::string& out);

}  // namespace tvcr::spa
