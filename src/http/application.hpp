#pragma once
// What a worker serves: one application per worker, built on the worker's own thread by the
// application factory, so that nothing on the request path is shared between workers.
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

#include "http/exchange.hpp"
#include "spa/static_service.hpp"

namespace tvcr::http {

class Application {
 public:
  virtual ~Application() = default;
  // Decides the static answer; `out` is reused across requests and cleared by the callee.
  virtual void serve_static(const RequestHead& request, spa::Reply& out) = 0;
  // The handler of every request under /api/v1/.
  virtual ApiHandler& api() = 0;
};

// Called once on each worker thread with that worker's event loop.
using AppFactory = std::function<std::unique_ptr<Application>(boost::asio::io_context&)>;

}  // namespace tvcr::http
