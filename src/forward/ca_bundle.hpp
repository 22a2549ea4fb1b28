#pragma once
// The public root certificate authorities trusted for upstream TLS, as one PEM bundle. Taken at
// build time from Debian's ca-certificates package (the Mozilla root program's set); the
// operating system's store is never consulted at run time.
#include <string_view>

namespace tvcr::forward {

std::string_view builtin_root_cas();

}  // namespace tvcr::forward
