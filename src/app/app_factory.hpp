#pragma once
// The application factory: what every worker needs to build its own application.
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
};

// The returned factory is called once on each worker thread; every call builds a new
// application from its own copy of the configuration.
http::AppFactory make_app_factory(AppFactoryConfig config);

}  // namespace tvcr::app
