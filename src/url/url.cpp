// Placeholder until the full parser lands: accepts "scheme:rest" and keeps the text as it is.
#include "url/url.hpp"

namespace tvcr::url {

std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn't have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

const std::string& Url::href() const { return href_; }

Expected<Url, ParseError> parse(std::string_view input, const Url*) {
  if (input.find(':') == std::string_view::npos) {
    return Unexpected{ParseError::RelativeUrlWithoutBase};
  }
  Url url;
  url.href_ = std::string(input);
  return url;
}

}  // namespace tvcr::url
