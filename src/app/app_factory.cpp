#include "app/app_factory.hpp"

#include <memory>

#include "spa/static_service.hpp"

namespace tvcr::app {
namespace {

// Until the forwarder is part of the build the API route says so instead of guessing.
class ForwardingUnavailable final : public http::ApiHandler {
 public:
  std::unique_ptr<http::ExchangeListener> start(http::Exchange& exchange) override {
    exchange.respond(502, "text/plain; charset=utf-8", "API forwarding is not available yet");
    return nullptr;
  }
};

class WorkerApp final : public http::Application {
 public:
  WorkerApp(const AppFactoryConfig& config, boost::asio::io_context& /*context*/)
      : upstream_(config.upstream), statics_(config.static_root, config.index_file) {}

  void serve_static(const http::RequestHead& request, spa::Reply& out) override {
    out.clear();
    statics_.handle(request, out);
  }

  http::ApiHandler& api() override { return api_; }

 private:
  url::Url upstream_;
  spa::StaticService statics_;
  ForwardingUnavailable api_;
};

}  // namespace

http::AppFactory make_app_factory(AppFactoryConfig config) {
  return [config = std::move(config)](boost::asio::io_context& context) {
    return std::unique_ptr<http::Application>(std::make_unique<WorkerApp>(config, context));
  };
}

}  // namespace tvcr::app
