#include "forward/request_headers.hpp"

#include <boost/beast/core/string.hpp>

#include "http/header_policy.hpp"
#include "http/wire_text.hpp"

namespace tvcr::forward {

// Names and values go into one buffer, which may move as it grows: the fields point into it
// once the request is laid out.
void RequestHeaders::add(std::string_view name, std::string_view value) {
  offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
  for (char c : name) {
    text_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
  text_.append(value);
}

void RequestHeaders::add_peer(const boost::asio::ip::address& peer) {
  if (!peer.is_v4()) return add("x-forwarded-for", peer.to_string());
  // The usual case, written without inet_ntop's printf and a string of its own per request.
  char text[http::kIpv4TextMax];
  add("x-forwarded-for", http::ipv4_text(text, peer.to_v4().to_uint()));
}

void RequestHeaders::build(const RequestFacts& facts) {
  text_.clear();
  offsets_.clear();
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
    add(name, value);
  }

  if (!has_host) add("host", facts.authority);
  if (facts.peer) add_peer(*facts.peer);
  if (!has_date) add("date", facts.date);

  fields_.resize(offsets_.size() / 2);
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const std::size_t name = offsets_[2 * i];
    const std::size_t value = offsets_[2 * i + 1];
    const std::size_t end = 2 * i + 2 < offsets_.size() ? offsets_[2 * i + 2] : text_.size();
    fields_[i] = {std::string_view(text_).substr(name, value - name),
                  std::string_view(text_).substr(value, end - value)};
  }
}

}  // namespace tvcr::forward
