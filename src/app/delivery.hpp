#pragma once
// The start-up step of the opt-in delivery features: the catalogue of the working copy's files
// (entity tags, precompressed variants) when a setting asks for one.
#include <filesystem>
#include <memory>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "settings/settings.hpp"
#include "spa/static_index.hpp"
#include "spa/static_service.hpp"

namespace tvcr::app {

// Runs on the main thread before the server starts, so every worker finds the catalogue
// complete; the workers then share it read-only.
Expected<spa::DeliveryConfig, SysError> prepare_delivery(const Settings& settings,
                                                         const std::filesystem::path& working_copy);

// Indexes the working copy once it is complete (copied, rebranded, catalogued): the workers then
// answer about its files from memory. Logs what the index holds at debug level.
std::shared_ptr<const spa::StaticIndex> index_working_copy(const spa::IndexSource& source);

}  // namespace tvcr::app
