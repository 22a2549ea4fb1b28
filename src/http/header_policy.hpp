#pragma once
// Every rule about one header field, in one table: what becomes of it on its way upstream, on
// an answer's way back to the browser, and whether HTTP/2 has a place for it. Each connection
// frames its own messages (Content-Length, Transfer-Encoding) and manages its own persistence
// (Connection): those never cross. Every other field is end to end and passes, Keep-Alive and
// the like included, but for what HTTP/2 forbids. Values that could split a header line are
// never written.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace tvcr::http {

// A browser's field on its way upstream.
enum class RequestRule : unsigned char {
  Copy,               // as it came
  Drop,               // the browser's connection's own: framing, persistence
  DropWhenPeerKnown,  // X-Forwarded-For: replaced by the peer's address when it is known
  Credential,         // dropped after a redirect to another origin
  Host,               // kept; the upstream's authority takes its place only when it is missing
  Date,               // kept; ours takes its place only when it is missing
};

// An upstream answer's field on its way to the browser.
enum class AnswerRule : unsigned char {
  Relay,  // as it came
  Drop,   // the upstream connection's own: framing, persistence
  Date,   // the upstream's Date, written in the place of ours
};

// Whether a field may travel in HTTP/2 (RFC 9113 §8.2.2): connection-specific ones may not.
enum class OverH2 : unsigned char {
  Carried,
  Never,
  TrailersOnly,  // TE: an answer may carry "trailers"; our requests leave it out, since nothing
                 // here reads an answer's trailers
};

struct FieldRules {
  RequestRule request = RequestRule::Copy;
  AnswerRule answer = AnswerRule::Relay;
  OverH2 h2 = OverH2::Carried;
};

// The table. Beast knows most names as a token; X-Forwarded-For it does not.
inline FieldRules field_rules(boost::beast::http::field known, std::string_view name) {
  namespace bh = boost::beast::http;
  using R = RequestRule;
  using A = AnswerRule;
  switch (known) {
    case bh::field::content_length:
      return {R::Drop, A::Drop, OverH2::Carried};
    case bh::field::transfer_encoding:
    case bh::field::connection:
      return {R::Drop, A::Drop, OverH2::Never};
    case bh::field::keep_alive:
    case bh::field::proxy_connection:
    case bh::field::upgrade:
      return {R::Copy, A::Relay, OverH2::Never};
    case bh::field::te:
      return {R::Copy, A::Relay, OverH2::TrailersOnly};
    case bh::field::host:
      return {R::Host, A::Relay, OverH2::Never};
    case bh::field::date:
      return {R::Date, A::Date, OverH2::Carried};
    case bh::field::cookie:
    case bh::field::authorization:
    case bh::field::proxy_authorization:
      return {R::Credential, A::Relay, OverH2::Carried};
    case bh::field::unknown:
      if (boost::beast::iequals(name, "x-forwarded-for")) {
        return {R::DropWhenPeerKnown, A::Relay, OverH2::Carried};
      }
      return {};
    default:
      return {};
  }
}

inline FieldRules field_rules(std::string_view name) {
  return field_rules(boost::beast::http::string_to_field({name.data(), name.size()}), name);
}

// CR, LF or NUL in a name or value would let it end the line or the head early.
inline bool is_safe_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What becomes of one field of a relayed answer's head on its way to the browser, asked once
// per field as the head is rendered.
enum class RelayedAs : unsigned char {
  Dropped,  // the connection's own, or text that could split the head
  Field,    // written as it came
  Date,     // the upstream's Date, written in the place of ours
};

inline RelayedAs relayed_as(std::string_view name, std::string_view value) {
  const AnswerRule rule = field_rules(name).answer;
  if (rule == AnswerRule::Drop || !is_safe_header_text(name) || !is_safe_header_text(value)) {
    return RelayedAs::Dropped;
  }
  return rule == AnswerRule::Date ? RelayedAs::Date : RelayedAs::Field;
}

// Whether one field of a request we send over HTTP/2 goes in its HEADERS.
inline bool sent_over_h2(std::string_view name) {
  return field_rules(name).h2 == OverH2::Carried;
}

// Whether one field of an answer that came over HTTP/2 is one HTTP/2 allows.
inline bool allowed_over_h2(std::string_view name, std::string_view value) {
  switch (field_rules(name).h2) {
    case OverH2::Carried:
      return true;
    case OverH2::Never:
      return false;
    case OverH2::TrailersOnly:
      return value == "trailers";
  }
  return false;
}

}  // namespace tvcr::http
