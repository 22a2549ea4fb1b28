#pragma once
// Domain to ASCII for domains with non-ASCII code points, through ICU's UTS #46 processing with
// the URL rules' options.
#include <string>
#include <string_view>

namespace tvcr::url::detail {

// Appends the ASCII form of a UTF-8 domain to out; false when the domain is not a valid
// international domain name (out is then left with unspecified text after its old end).
bool domain_to_ascii(std::string_view domain, std::string& out);

// Whether an "xn--" label's remainder decodes to a label that the URL rules allow: the decoding
// succeeds, has a non-ASCII code point and does not itself start with "xn--".
bool is_valid_ace_label(std::string_view encoded);

}  // namespace tvcr::url::detail
