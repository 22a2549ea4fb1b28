#pragma once
// The header fields of an upstream request, by the request policy: one text buffer and one
// array of fields, both reused from one forward to the next, so a request costs no allocation.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "forward/head_field.hpp"
#include "http/exchange.hpp"
#include "http/field_list.hpp"

namespace tvcr::forward {

struct RequestFacts {
  const http::RequestHead& head;
  std::optional<boost::asio::ip::address> peer;
  std::string_view date;       // the current time as an HTTP date, used when the request has none
  std::string_view authority;  // host[:port] of the upstream URL
  bool strip_credentials = false;  // after a redirect to another scheme, host or port
};

class RequestHeaders {
 public:
  // Lays out the fields for one request: names in lower case, every value of a repeated header
  // in order, the browser's framing and Connection headers left out, x-forwarded-for replaced,
  // a Host from the URL's authority when the browser sent none, a Date when it sent none. The
  // framing of the body is the engine's: it is not among them.
  void build(const RequestFacts& facts);

  // Valid until the next build.
  std::span<const HeadField> fields() const { return fields_; }

 private:
  void add_peer(const boost::asio::ip::address& peer);

  http::FieldList list_;
  std::span<const HeadField> fields_;
};

}  // namespace tvcr::forward
