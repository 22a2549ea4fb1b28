#pragma once
// Choosing a precompressed variant by the request's Accept-Encoding.
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "settings/delivery.hpp"

namespace tvcr::spa {

// The coding to send, among `available` (the file's variants, in the server's order of
// preference), or nothing for the file's own bytes (identity).
//
// Every Accept-Encoding line counts; codings are matched in any letter case, "x-gzip" counts as
// gzip, "*" stands for every coding not named, and q=0 refuses. The highest q wins; the server's
// order breaks ties. The file's own bytes win only over a lower q given to identity by name;
// without an Accept-Encoding header, or with an empty one, they are always sent. An element whose
// q-value is not a valid one is ignored as a whole.
std::optional<Coding> choose_coding(const boost::beast::http::request_header<>& request,
                                    std::span<const Coding> available);

}  // namespace tvcr::spa
