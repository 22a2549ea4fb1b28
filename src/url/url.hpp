#pragma once
// WHATWG URL Standard: the basic URL parser, the serialiser and the pathname and search setters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace tvcr::url {

enum class ParseError {
  EmptyHost,
  IdnaError,         // invalid international domain name
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

// Human-readable name of the failure, e.g. "empty host", "relative URL without a base".
std::string_view to_string(ParseError error);

class Url {
 public:
  // The serialised URL.
  const std::string& href() const;
  std::string_view scheme() const;    // without ":"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;      // serialised host, empty when there is none
  bool has_host() const;
  std::optional<std::uint16_t> port() const;  // none when absent or the scheme's default
  std::string_view path() const;      // serialised path (pathname)
  std::optional<std::string_view> query() const;     // without "?"
  std::optional<std::string_view> fragment() const;  // without "#"
  bool is_special() const;

  // The setters of the URL API: pathname and search.
  void set_pathname(std::string_view input);
  void set_search(std::string_view input);
  // Sets the query exactly: none, or the given text (percent-encoded by the query rules), which
  // may be empty so that the serialisation ends in "?".
  void set_query(std::optional<std::string_view> input);

 private:
  friend Expected<Url, ParseError> parse(std::string_view, const Url*);
  std::string href_;
};

Expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace tvcr::url
