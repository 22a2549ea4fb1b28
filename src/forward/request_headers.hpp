#pragma once
// The header lines of an upstream request, laid out for libcurl without a heap node per line:
// one text buffer and one array of list nodes, both reused from one forward to the next.
#include <curl/curl.h>

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace tvcr::forward {

struct RequestFacts {
  const http::RequestHead& head;
  std::optional<boost::asio::ip::address> peer;
  std::string_view date;       // the current time as an HTTP date, used when the request has none
  std::string_view authority;  // host[:port] of the upstream URL
  bool chunked_body = true;    // false only for HEAD, which libcurl sends without a body
  bool strip_credentials = false;  // after a redirect to another scheme, host or port
};

class RequestHeaders {
 public:
  // Lays out the lines for one request: names in lower case, every value of a repeated header
  // in order, the browser's framing and Connection headers left out, x-forwarded-for replaced.
  void build(const RequestFacts& facts);

  // The list to give CURLOPT_HTTPHEADER; valid until the next build.
  curl_slist* list() { return nodes_.empty() ? nullptr : nodes_.data(); }

  // Over HTTP/2 the authority comes from the URL and the body is framed by the protocol:
  // the Host line becomes the URL's authority and the chunked coding is withdrawn.
  void use_http2();
  // Back to the lines as built, for a request that goes over HTTP/1.1.
  void use_http1();

  // The lines as sent over HTTP/1.1, for tests.
  std::vector<std::string_view> lines() const;

 private:
  void add(std::string_view name, std::string_view value);
  void add_peer(const boost::asio::ip::address& peer);
  std::uint32_t add_spare(std::string_view line, std::string_view more = {});

  std::string text_;
  std::vector<std::uint32_t> offsets_;  // start of each linked line in text_
  std::vector<curl_slist> nodes_;
  std::optional<std::size_t> host_node_;
  std::optional<std::size_t> chunked_node_;
  std::uint32_t h2_host_ = 0;
  std::uint32_t no_chunked_ = 0;
};

}  // namespace tvcr::forward
