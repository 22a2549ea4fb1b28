/*
 * Prepares what the workers need to know about the files before serving starts. prepare_delivery
 * builds the catalogue if the settings ask for one, and index_working_copy builds the index from a
 * source that can carry that catalogue, so the catalogue has to come first. Both time their work
 * and log the figures.
 */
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
  // Set ahead of the early return, so it reaches the caller even when no catalogue is built.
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
  // The cast drops the fraction: 1999 microseconds are logged as 1 ms.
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

std::shared_ptr<const spa::StaticIndex> index_working_copy(const spa::IndexSource& source) {
  const auto start = std::chrono::steady_clock::now();
  // Large blocks (the table's buckets, kept files) are mapped apart from the heap's arenas.
  const auto heap_in_use = [] {
    const auto info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  // The baseline has to be read before the build, since the logged heap size is the difference
  // between two readings of the whole process.
  const auto heap_before = heap_in_use();
  auto index = std::make_shared<const spa::StaticIndex>(spa::StaticIndex::build(source));
  if (log::enabled(log::Level::Debug)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const auto& stats = index->stats();
    const auto heap = heap_in_use();
    // The heap readings are unsigned, so a drop is logged as 0 rather than wrapping to a huge
    // number: 4000 before and 5000 after give 1000, 5000 before and 4000 after give 0.
    log::debug(spa::kLogTarget,
               "Indexed {} files in {} ms: {} bytes of {} files in memory, {} descriptors kept "
               "open, {} bytes of head fields, {} bytes of heap in all",
               stats.files, elapsed.count(), stats.memory_bytes, stats.in_memory, stats.open_files,
               stats.rendered_bytes, heap > heap_before ? heap - heap_before : 0);
  }
  return index;
}

}  // namespace tvcr::app
