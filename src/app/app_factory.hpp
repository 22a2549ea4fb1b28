#pragma once
// The application factory: what every worker needs to build its own application.
#include <memory>
#include <string>

#include "http/application.hpp"
#include "spa/static_service.hpp"
#include "url/url.hpp"

namespace tvcr::app {

struct AppFactoryConfig {
  url::Url upstream;
  std::string index_file;   // the working copy's index.html
  std::string static_root;  // the working copy
  spa::DeliveryConfig delivery;
  // What start-up learnt of the working copy's files, shared read-only by every worker.
  std::shared_ptr<const spa::StaticIndex> index;
};

// The returned factory is called once on each worker thread; every call builds a new
// application from its own copy of the configuration.
http::AppFactory make_app_factory(AppFactoryConfig config);

}  // namespace tvcr::app
