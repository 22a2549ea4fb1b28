#include "app/app_factory.hpp"

#include <boost/asio/post.hpp>
#include <memory>

#include "forward/client.hpp"
#include "spa/static_service.hpp"

namespace tvcr::app {
namespace {

class WorkerApp final : public http::Application {
 public:
  WorkerApp(const AppFactoryConfig& config, boost::asio::io_context& context)
      : context_(context),
        statics_(config.static_root, config.index_file, config.delivery, config.index),
        api_(context, config.upstream) {}

  void serve_static(const http::RequestHead& request, spa::Reply& out) override {
    out.clear();
    // Once per turn of the loop: a change made before this turn's requests were read is seen by
    // all of them, at one system call per turn rather than per request.
    if (!tree_checked_) {
      tree_checked_ = true;
      statics_.check_tree();
      boost::asio::post(context_, [this] { tree_checked_ = false; });
    }
    statics_.handle(request, out);
  }

  http::ApiHandler& api() override { return api_; }

 private:
  boost::asio::io_context& context_;
  bool tree_checked_ = false;
  spa::StaticService statics_;
  // This worker's HTTP client and its own copy of the upstream URL.
  forward::Client api_;
};

}  // namespace

http::AppFactory make_app_factory(AppFactoryConfig config) {
  return [config = std::move(config)](boost::asio::io_context& context) {
    return std::unique_ptr<http::Application>(std::make_unique<WorkerApp>(config, context));
  };
}

}  // namespace tvcr::app
