/*
 * Builds the forwarded field list from the received head: a rule for each field drops or copies
 * it, then host, peer address and date are added where needed. Each build clears the list first,
 * so one object can serve request after request.
 */
#include "forward/request_headers.hpp"

#include <boost/beast/core/string.hpp>

#include "http/header_policy.hpp"
#include "http/wire_text.hpp"

namespace tvcr::forward {

void RequestHeaders::add_peer(const boost::asio::ip::address& peer) {
  if (!peer.is_v4()) return list_.add("x-forwarded-for", peer.to_string());
  // The usual case, written without inet_ntop's printf and a string of its own per request.
  char text[http::kIpv4TextMax];
  list_.add("x-forwarded-for", http::ipv4_text(text, peer.to_v4().to_uint()));
}

void RequestHeaders::build(const RequestFacts& facts) {
  list_.clear();
  bool has_host = false;
  bool has_date = false;

  for (const auto& field : facts.head) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    using Rule = http::RequestRule;
    switch (http::field_rules(field.name(), name).request) {
      case Rule::Drop:
        continue;
      case Rule::DropWhenPeerKnown:
        // With a peer known, the received value gives way to the one add_peer writes; without one
        // it passes through.
        if (facts.peer) continue;
        break;
      case Rule::Credential:
        if (facts.strip_credentials) continue;
        break;
      case Rule::Host:
        has_host = true;
        break;
      case Rule::Date:
        has_date = true;
        break;
      case Rule::Copy:
        break;
    }
    list_.add_lower(name, value);
  }

  // A received host is kept as it came; the authority only fills the gap.
  if (!has_host) list_.add("host", facts.authority);
  if (facts.peer) add_peer(*facts.peer);
  if (!has_date) list_.add("date", facts.date);
  // Taken after the last add, so the views cover the fields added above.
  fields_ = list_.views();
}

}  // namespace tvcr::forward
