#pragma once
// Building the catalogue at start-up: hashing files for content validators and writing the
// precompressed variants.
#include <string>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "settings/delivery.hpp"
#include "spa/catalogue.hpp"

namespace tvcr::spa {

struct CatalogueOptions {
  std::vector<Coding> compress;
  ValidatorMode validators = ValidatorMode::FileIdentity;
  // The tree the working copy came from: under content validators each copy takes its source's
  // modification time, so that Last-Modified is the same on every start and every instance.
  std::string source_dir;
  // Whether the HTML files were rewritten for a brand (their bytes are not the source's).
  bool html_rebranded = false;
};

// What the build cost, for the start-up log.
struct CatalogueStats {
  std::size_t files = 0;
  std::size_t variants = 0;
  std::uint64_t identity_bytes = 0;  // of the files that got at least one variant
  std::uint64_t variant_bytes = 0;
};

// Walks the working copy (hidden names skipped: they are never served) and creates the variant
// folder in it. A file that cannot be read is left out, so it is served as without the
// catalogue; a variant folder that cannot be created or written is an error.
Expected<Catalogue, SysError> build_catalogue(const std::string& working_copy,
                                              const CatalogueOptions& options,
                                              CatalogueStats& stats);

}  // namespace tvcr::spa
