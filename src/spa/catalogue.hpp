#pragma once
// What start-up learnt about the working copy's files, for the opt-in delivery features: each
// file's entity tag and its precompressed variants. Built once, before the workers start, and
// then only read, by every worker at once, without locks: the working copy never changes after
// start-up. A plain table, keyed by the path below the working copy.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.hpp"
#include "settings/delivery.hpp"
#include "spa/file_headers.hpp"

namespace tvcr::spa {

// One precompressed form of a file, kept in the catalogue's variant folder.
struct Variant {
  Coding coding = Coding::Gzip;
  std::string file_name;  // inside the variant folder
  std::uint64_t length = 0;
  std::string etag;  // quoted, strong, distinct from every other form's
};

struct CatalogueEntry {
  // What fstat said of the file when it was catalogued; a file that no longer matches is served
  // as if it had no entry.
  FileVersion stamp;
  std::string etag;  // the file's own bytes: quoted, strong
  // Whether Last-Modified tells versions apart. Not for a rebranded HTML file under content
  // validators: its date is the source's, which a new brand does not change.
  bool dates_validate = true;
  std::vector<Variant> variants;  // in the server's order of preference
};

struct Catalogue {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  // The variant folder: hidden inside the working copy, so no request path reaches it.
  UniqueFd variant_dir;
  std::unordered_map<std::string, CatalogueEntry, Hash, std::equal_to<>> entries;

  // The entry of a path relative to the working copy ("assets/app.js"), if any.
  const CatalogueEntry* find(std::string_view relative) const {
    const auto it = entries.find(relative);
    return it == entries.end() ? nullptr : &it->second;
  }
};

}  // namespace tvcr::spa
