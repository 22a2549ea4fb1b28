#include "app/serve.hpp"

#include "app/app_factory.hpp"
#include "app/delivery.hpp"
#include "app/systemd.hpp"
#include "core/fatal.hpp"
#include "core/utf8.hpp"
#include "http/listener.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace tvcr::app {

namespace {

// A socket passed by the service manager takes the place of PORT; the log lines stay the same
// and the "starting service" line shows the socket's real address.
Expected<http::BoundSocket, SysError> listen(std::uint16_t port) {
  auto inherited = inherited_listener();
  if (!inherited) return Unexpected(std::move(inherited).error());
  if (*inherited) return http::adopt_listener(std::move(**inherited));
  return http::bind_listener(port);
}

}  // namespace

Status serve(Settings settings, const std::filesystem::path& working_copy,
             spa::DeliveryConfig delivery) {
  if (log::enabled(log::Level::Info)) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(working_copy, ec);
    if (ec) return SysError::from_errno(ec.value());
    log::info(log::target::root, "Serving files from {}, rebranded to {}", settings.dir,
              utf8::to_lossy(canonical.native()));
    log::info(log::target::root, "Listening for http on port {}", settings.port);
  }
  // Before the index, which keeps descriptors open within a share of this limit.
  http::raise_descriptor_limit();
  AppFactoryConfig config{
      .upstream = std::move(settings.api_url),
      .index_file = utf8::to_lossy((working_copy / "index.html").native()),
      .static_root = utf8::to_lossy(working_copy.native()),
      .delivery = std::move(delivery),
      .index = {},
  };
  config.index = index_working_copy({.root = config.static_root,
                                     .index_file = config.index_file,
                                     .catalogue = config.delivery.catalogue,
                                     .immutable = config.delivery.immutable});
  auto factory = make_app_factory(std::move(config));

  auto socket = listen(settings.port);
  if (!socket) return std::move(socket).error();
  if (settings.workers == 0) fatal("workers must be greater than 0", "0 workers requested");
  return http::run_server(std::move(*socket), settings.workers, factory, service_manager_events());
}

}  // namespace tvcr::app
