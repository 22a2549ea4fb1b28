#include "forward/client.hpp"

#include "forward/ca_bundle.hpp"
#include "forward/forward.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {

Client::Client(boost::asio::io_context& context, url::Url upstream, ClientConfig config)
    : context_(context),
      upstream_(std::move(upstream)),
      config_(std::move(config)),
      unusable_(unusable_upstream(upstream_)),
      trust_(config_.test_trust_pem ? std::string_view(*config_.test_trust_pem)
                                    : builtin_root_cas()),
      multi_(context, MultiLimits{.max_connections = config_.max_connections}, *this) {}

Client::~Client() = default;

std::unique_ptr<http::ExchangeListener> Client::start(http::Exchange& exchange) {
  Forward* forward;
  std::shared_ptr<Forward> owner;
  if (idle_.empty()) {
    forwards_.push_back(std::make_shared<Forward>(*this));
    forward = forwards_.back().get();
  } else {
    forward = idle_.back();
    idle_.pop_back();
  }
  auto listener = std::make_unique<ForwardListener>(forward->weak_from_this());
  forward->start(exchange);
  return listener;
}

void Client::recycle(Forward& forward) {
  idle_.push_back(&forward);
}

void Client::on_transfer_done(CURL* easy, CURLcode result) {
  Forward* forward = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &forward);
  if (forward != nullptr) forward->on_transfer_done(result);
}

}  // namespace tvcr::forward
