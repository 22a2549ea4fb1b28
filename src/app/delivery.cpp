#include "app/delivery.hpp"

#include <malloc.h>

#include <chrono>

#include "core/utf8.hpp"
#include "log/log.hpp"
#include "spa/catalogue_build.hpp"

namespace tvcr::app {

Expected<spa::DeliveryConfig, SysError> prepare_delivery(
    const Settings& settings, const std::filesystem::path& working_copy) {
  spa::DeliveryConfig config;
  config.immutable = settings.delivery.immutable;
  if (!settings.delivery.needs_catalogue()) return config;

  const auto start = std::chrono::steady_clock::now();
  spa::CatalogueStats stats;
  auto catalogue = spa::build_catalogue(working_copy.native(),
                                        {.compress = settings.delivery.compress,
                                         .validators = settings.delivery.validators,
                                         .source_dir = settings.dir,
                                         .html_rebranded = settings.brand.has_value()},
                                        stats);
  if (!catalogue) return Unexpected{std::move(catalogue).error()};
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  log::info(
      log::target::root,
      "Catalogued {} files in {} ms: {} compressed variants, {} bytes in all, of files of {} bytes",
      stats.files, elapsed.count(), stats.variants, stats.variant_bytes, stats.identity_bytes);
  config.catalogue = std::make_shared<const spa::Catalogue>(std::move(*catalogue));
  // The build read whole files and their encodings into buffers as large as the largest file;
  // hand that memory back rather than keep it for the life of the server.
  ::malloc_trim(0);
  return config;
}

}  // namespace tvcr::app
