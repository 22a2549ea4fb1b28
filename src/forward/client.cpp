#include "forward/client.hpp"

#include <malloc.h>

#include "forward/ca_bundle.hpp"
#include "forward/forward.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {

Client::Client(boost::asio::io_context& context, url::Url upstream, ClientConfig config)
    : context_(context),
      upstream_(std::move(upstream)),
      config_(std::move(config)),
      unusable_(unusable_upstream(upstream_)),
      pool_(context,
            PoolLimits{.max_connections = static_cast<std::size_t>(config_.max_connections),
                       .max_idle = config_.max_idle,
                       .max_lifetime = config_.max_lifetime,
                       .lie_quarantine = config_.lie_quarantine}),
      trust_(config_.test_trust_pem ? std::string_view(*config_.test_trust_pem)
                                    : builtin_root_cas()),
      tls_(trust_),
      h2_(pool_, config_.deadline, config_.connect_timeout),
      shrink_timer_(context) {}

Client::~Client() = default;

std::unique_ptr<http::ExchangeListener> Client::start(http::Exchange& exchange) {
  std::shared_ptr<Forward> forward;
  if (idle_.empty()) {
    forward = std::make_shared<Forward>(*this);
  } else {
    forward = std::move(idle_.back());
    idle_.pop_back();
    idle_low_water_ = std::min(idle_low_water_, idle_.size());
  }
  forward->slot = in_use_.size();
  in_use_.push_back(forward);
  forward->start(exchange);
  // The exchange's epoch: the forward starts no other before this listener is gone.
  return std::make_unique<ForwardListener>(forward->ticket());
}

void Client::recycle(Forward& forward) {
  // Whoever called holds the forward, so it outlives this call even when it is freed here.
  std::shared_ptr<Forward> owner = std::move(in_use_[forward.slot]);
  if (forward.slot + 1 != in_use_.size()) {
    in_use_[forward.slot] = std::move(in_use_.back());
    in_use_[forward.slot]->slot = forward.slot;
  }
  in_use_.pop_back();
  idle_.push_back(std::move(owner));
  if (idle_.size() > config_.idle_forwards && !shrink_armed_) arm_shrink_timer();
}

void Client::arm_shrink_timer() {
  shrink_armed_ = true;
  idle_low_water_ = idle_.size();
  shrink_timer_.expires_after(config_.shrink_period);
  shrink_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) shrink_idle();
  });
}

void Client::shrink_idle() {
  shrink_armed_ = false;
  const std::size_t excess =
      idle_.size() > config_.idle_forwards ? idle_.size() - config_.idle_forwards : std::size_t{0};
  const std::size_t unused = std::min(excess, idle_low_water_);
  if (unused > 0) {
    idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(unused));
    // A forward's buffers come from malloc; after a burst the freed blocks lie scattered in the
    // heap, and only a trim hands their pages back.
    ::malloc_trim(0);
  }
  if (idle_.size() > config_.idle_forwards) arm_shrink_timer();
}

}  // namespace tvcr::forward
