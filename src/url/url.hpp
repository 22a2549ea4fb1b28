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
  IdnaError,  // invalid international domain name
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

namespace detail {
class Parser;
}

// A parsed URL kept as its serialisation plus the offsets of its components, so that copying
// is one string copy and every getter is a slice.
class Url {
 public:
  // The serialised URL.
  const std::string& href() const { return href_; }
  std::string_view scheme() const;  // without ":"
  std::string_view username() const;
  std::string_view password() const;
  std::string_view host() const;  // serialised host, empty when there is none
  bool has_host() const { return has_host_; }
  std::optional<std::uint16_t> port() const;         // none when absent or the scheme's default
  std::string_view port_text() const;                // the port in decimal, empty when none
  std::string_view path() const;                     // serialised path (pathname)
  std::optional<std::string_view> query() const;     // without "?"
  std::optional<std::string_view> fragment() const;  // without "#"
  bool is_special() const { return scheme_type_ != SchemeType::NotSpecial; }
  bool has_opaque_path() const { return opaque_path_; }

  // The setters of the URL API: pathname and search.
  void set_pathname(std::string_view input);
  void set_search(std::string_view input);
  // Sets the query exactly: none, or the given text (percent-encoded by the query rules), which
  // may be empty so that the serialisation ends in "?".
  void set_query(std::optional<std::string_view> input);

  enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

 private:
  friend class detail::Parser;
  friend Expected<Url, ParseError> parse(std::string_view, const Url*);

  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Start of the text that follows the path: "?", "#" or the end.
  std::uint32_t path_end() const;
  std::uint32_t query_end() const;

  std::string href_;
  std::uint32_t scheme_end_ = 0;    // index of ":"
  std::uint32_t username_end_ = 0;  // ":" of the password, "@" or host start
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;            // ":" of the port when there is one
  std::uint32_t path_start_ = 0;          // after the "/." that keeps "//" paths apart from hosts
  std::uint32_t query_start_ = kNone;     // index of "?"
  std::uint32_t fragment_start_ = kNone;  // index of "#"
  std::uint32_t port_ = kNone;
  SchemeType scheme_type_ = SchemeType::NotSpecial;
  bool has_host_ = false;
  bool opaque_path_ = false;
};

Expected<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace tvcr::url
