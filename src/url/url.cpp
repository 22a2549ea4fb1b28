/*
 * Reads the parts of a parsed URL as slices of its one serialised string, cut at stored offsets.
 * An absent query, fragment or port is marked by kNone, so the end of one component falls back to
 * the start of the next one present, or to the end of the string. Changes go through
 * detail::Parser, which edits the same string and offsets. The returned views point into href_, so
 * a setter call can leave earlier views dangling.
 */
#include "url/url.hpp"

#include "url/parser.hpp"

namespace tvcr::url {

std::string_view to_string(ParseError error) {
  switch (error) {
    case ParseError::EmptyHost:
      return "empty host";
    case ParseError::IdnaError:
      return "invalid international domain name";
    case ParseError::InvalidPort:
      return "invalid port number";
    case ParseError::InvalidIpv4Address:
      return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address:
      return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter:
      return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase:
      return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase:
      return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl:
      return "a cannot-be-a-base URL doesn't have a host to set";
    case ParseError::Overflow:
      return "URLs more than 4 GB are not supported";
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return "invalid URL";
}

std::uint32_t Url::query_end() const {
  return fragment_start_ != kNone ? fragment_start_ : static_cast<std::uint32_t>(href_.size());
}

std::uint32_t Url::path_end() const {
  return query_start_ != kNone ? query_start_ : query_end();
}

std::string_view Url::scheme() const {
  return std::string_view(href_).substr(0, scheme_end_);
}

std::string_view Url::username() const {
  if (!has_host_) return {};
  // The 3 skips "://" after the scheme.
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const {
  if (!has_host_ || username_end_ >= host_start_ || href_[username_end_] != ':') return {};
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - 1 - (username_end_ + 1));
}

std::string_view Url::host() const {
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const {
  if (port_ == kNone) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::string_view Url::port_text() const {
  if (port_ == kNone) return {};
  return std::string_view(href_).substr(host_end_ + 1, path_start_ - (host_end_ + 1));
}

std::string_view Url::path() const {
  return std::string_view(href_).substr(path_start_, path_end() - path_start_);
}

std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(query_start_ + 1, query_end() - (query_start_ + 1));
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

void Url::set_pathname(std::string_view input) {
  detail::Parser::set_pathname(*this, input);
}

void Url::set_search(std::string_view input) {
  if (input.empty()) {
    detail::Parser::set_query(*this, std::nullopt);
    return;
  }
  if (input.front() == '?') input.remove_prefix(1);
  detail::Parser::set_query(*this, input);
}

void Url::set_query(std::optional<std::string_view> input) {
  detail::Parser::set_query(*this, input);
}

Expected<Url, ParseError> parse(std::string_view input, const Url* base) {
  return detail::Parser::parse(input, base);
}

}  // namespace tvcr::url
