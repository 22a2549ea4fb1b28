#include "forward/request_headers.hpp"

#include <array>
#include <boost/beast/core/string.hpp>

#include "http/header_policy.hpp"
#include "http/wire_text.hpp"

namespace tvcr::forward {

namespace {

// What happens to a browser header on its way upstream, by lower-case name.
enum class Rule { Copy, Drop, DropWhenPeerKnown, Credential, Host, Expect, Accept, Date };

struct HeaderRule {
  std::string_view name;
  Rule rule;
};

constexpr std::array kRules{
    HeaderRule{"x-forwarded-for", Rule::DropWhenPeerKnown},
    HeaderRule{"cookie", Rule::Credential},
    HeaderRule{"authorization", Rule::Credential},
    HeaderRule{"proxy-authorization", Rule::Credential},
    HeaderRule{"host", Rule::Host},
    HeaderRule{"expect", Rule::Expect},
    HeaderRule{"accept", Rule::Accept},
    HeaderRule{"date", Rule::Date},
};

Rule rule_for(std::string_view name) {
  // Framing and persistence belong to each connection (the shared policy of both directions).
  if (!http::is_relayed(http::field_role(name))) return Rule::Drop;
  for (const HeaderRule& r : kRules) {
    if (boost::beast::iequals(name, r.name)) return r.rule;
  }
  return Rule::Copy;
}

}  // namespace

void RequestHeaders::add(std::string_view name, std::string_view value) {
  offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
  for (char c : name) {
    text_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  // libcurl reads "name:" as "send no such header" and "name;" as "send it empty".
  if (value.empty()) {
    text_.push_back(';');
  } else {
    text_.append(": ");
    text_.append(value);
  }
  text_.push_back('\0');
}

void RequestHeaders::add_peer(const boost::asio::ip::address& peer) {
  if (!peer.is_v4()) return add("x-forwarded-for", peer.to_string());
  // The usual case, written without inet_ntop's printf and a string of its own per request.
  char text[http::kIpv4TextMax];
  add("x-forwarded-for", http::ipv4_text(text, peer.to_v4().to_uint()));
}

std::uint32_t RequestHeaders::add_spare(std::string_view line, std::string_view more) {
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(line);
  text_.append(more);
  text_.push_back('\0');
  return at;
}

void RequestHeaders::build(const RequestFacts& facts) {
  text_.clear();
  offsets_.clear();
  host_node_.reset();
  chunked_node_.reset();
  bool has_expect = false;
  bool has_accept = false;
  bool has_date = false;

  for (const auto& field : facts.head) {
    const std::string_view name = field.name_string();
    const std::string_view value = field.value();
    switch (rule_for(name)) {
      case Rule::Drop:
        continue;
      case Rule::DropWhenPeerKnown:
        if (facts.peer) continue;
        break;
      case Rule::Credential:
        if (facts.strip_credentials) continue;
        break;
      case Rule::Host:
        if (host_node_) break;
        host_node_ = offsets_.size();
        break;
      case Rule::Expect:
        has_expect = true;
        break;
      case Rule::Accept:
        has_accept = true;
        break;
      case Rule::Date:
        has_date = true;
        break;
      case Rule::Copy:
        break;
    }
    add(name, value);
  }

  if (!host_node_) {
    host_node_ = offsets_.size();
    add("host", facts.authority);
  }
  if (facts.peer) add_peer(*facts.peer);
  if (!has_date) add("date", facts.date);
  // Without these lines libcurl would add "Expect: 100-continue" and "Accept: */*" of its own.
  if (!has_expect) {
    offsets_.push_back(add_spare("expect:"));
  }
  if (!has_accept) {
    offsets_.push_back(add_spare("accept:"));
  }
  if (facts.chunked_body) {
    chunked_node_ = offsets_.size();
    add("transfer-encoding", "chunked");
  }
  h2_host_ = add_spare("host: ", facts.authority);
  no_chunked_ = add_spare("transfer-encoding:");

  nodes_.resize(offsets_.size());
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].data = text_.data() + offsets_[i];
    nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
}

void RequestHeaders::use_http2() {
  if (host_node_) nodes_[*host_node_].data = text_.data() + h2_host_;
  if (chunked_node_) nodes_[*chunked_node_].data = text_.data() + no_chunked_;
}

void RequestHeaders::use_http1() {
  if (host_node_) nodes_[*host_node_].data = text_.data() + offsets_[*host_node_];
  if (chunked_node_) nodes_[*chunked_node_].data = text_.data() + offsets_[*chunked_node_];
}

std::vector<std::string_view> RequestHeaders::lines() const {
  std::vector<std::string_view> out;
  for (const curl_slist& node : nodes_) out.emplace_back(node.data);
  return out;
}

}  // namespace tvcr::forward
