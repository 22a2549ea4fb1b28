#pragma once
// The handler of "/api/v1/": relays each request to the upstream API over this worker's client.
#include <boost/asio/io_context.hpp>
#include <memory>

#include "forward/client.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

class Forwarder final : public http::ApiHandler {
 public:
  Forwarder(boost::asio::io_context& context, url::Url upstream, ClientConfig config = {})
      : client_(context, std::move(upstream), std::move(config)) {}

  std::unique_ptr<http::ExchangeListener> start(http::Exchange& exchange) override {
    return client_.start(exchange);
  }

 private:
  Client client_;
};

}  // namespace tvcr::forward
