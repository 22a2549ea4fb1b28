#pragma once
// Which header fields stay with one connection and never cross to the other, in both
// directions of the relay: each connection frames its own messages (Content-Length,
// Transfer-Encoding) and manages its own persistence (Connection). Every other field is end to
// end and passes, Keep-Alive and the like included. Values that could split a header line are
// never written.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

namespace tvcr::http {

enum class FieldRole : unsigned char {
  EndToEnd,    // relayed as it is
  Framing,     // Content-Length, Transfer-Encoding: each connection writes its own
  Persistence  // Connection: about this connection only
};

inline FieldRole field_role(boost::beast::http::field name) {
  namespace bh = boost::beast::http;
  switch (name) {
    case bh::field::content_length:
    case bh::field::transfer_encoding:
      return FieldRole::Framing;
    case bh::field::connection:
      return FieldRole::Persistence;
    default:
      return FieldRole::EndToEnd;
  }
}

// By name, for fields that arrive as text (case-insensitive).
inline FieldRole field_role(std::string_view name) {
  return field_role(boost::beast::http::string_to_field({name.data(), name.size()}));
}

inline bool is_relayed(FieldRole role) {
  return role == FieldRole::EndToEnd;
}

// CR, LF or NUL in a name or value would let it end the line or the head early.
inline bool is_safe_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What becomes of one field of a relayed answer's head on its way to the browser: the one
// place of that rule, asked once per field as the head is rendered.
enum class RelayedAs : unsigned char {
  Dropped,  // the connection's own (framing, persistence), or text that could split the head
  Field,    // written as it came
  Date,     // the upstream's Date, written in the place of ours
};

inline RelayedAs relayed_as(std::string_view name, std::string_view value) {
  namespace bh = boost::beast::http;
  const bh::field known = bh::string_to_field({name.data(), name.size()});
  if (!is_relayed(field_role(known)) || !is_safe_header_text(name) || !is_safe_header_text(value)) {
    return RelayedAs::Dropped;
  }
  return known == bh::field::date ? RelayedAs::Date : RelayedAs::Field;
}

}  // namespace tvcr::http
