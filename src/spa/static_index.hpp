#pragma once
// What start-up learnt about every servable file of the working copy, so that an answer about a
// known file needs no system call but the send: its version, validators, the head fields that
// do not depend on the request, and the file itself, kept open or (when small) in memory.
//
// Built once, after the copy, the rebranding and the catalogue, and then only read, by every
// worker at once, without locks. Nothing of ours writes the working copy after start-up, so an
// entry says what a look-up on disk would find for as long as the server runs. Someone else
// could still write it (it is an ordinary directory): the index watches the tree's folders with
// inotify, and from the first change on the workers look files up on disk again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/unique_fd.hpp"
#include "spa/catalogue.hpp"
#include "spa/file_headers.hpp"

namespace tvcr::spa {

// Where a file's bytes wait: in memory, behind a descriptor kept open, or on disk only (opened
// per request, past the index's bounds).
struct KeptBody {
  std::string bytes;  // the whole file, when `in_memory`
  UniqueFd fd;
  bool in_memory = false;

  bool kept() const { return in_memory || fd.valid(); }
};

// One precompressed form of an indexed file, beside the catalogue's Variant of the same place.
struct IndexedVariant {
  std::string fields;  // rendered with the variant's tag; empty past the rendering budget
  KeptBody body;
};

struct IndexedFile {
  std::string_view name;  // the last segment of its path, for Content-Disposition
  FileVersion version;
  std::string etag;  // quoted, strong
  bool dates_validate = true;
  // The catalogue's entry, for the variants; null without one.
  const CatalogueEntry* catalogued = nullptr;
  // The head fields of the file's own form (Content-Type to Vary), rendered for `freshness`;
  // empty past the rendering budget, then rendered per request.
  Freshness freshness = Freshness::Revalidate;
  std::string fields;
  KeptBody body;
  std::vector<IndexedVariant> variants;  // in the catalogue's order, when it has variants
};

// Says who the file at `relative` is, the same way at start-up and per request: its name and
// version, its catalogue entry (none when the file changed since it was catalogued, or with no
// path below the working copy), its tag and whether its dates validate. Head fields and body
// are left as they are.
void identify(IndexedFile& file, std::string_view relative, std::string_view name,
              const FileVersion& version, const Catalogue* catalogue);

struct IndexLimits {
  // Descriptors kept open across all files; the rest are opened per request.
  std::size_t open_files = 2048;
  // Files up to this size are kept in memory, up to `memory_bytes` in all.
  std::uint64_t memory_file = 64 * 1024;
  std::uint64_t memory_bytes = 64 << 20;
  // Rendered head fields, in all.
  std::uint64_t rendered_bytes = 16 << 20;
};

// What the index holds, for the start-up log and the benchmarks.
struct IndexStats {
  std::size_t files = 0;
  std::size_t in_memory = 0;  // files and variants
  std::uint64_t memory_bytes = 0;
  std::size_t open_files = 0;
  std::uint64_t rendered_bytes = 0;
};

struct IndexSource {
  std::string root;        // the working copy
  std::string index_file;  // the file every miss is answered with
  std::shared_ptr<const Catalogue> catalogue;
  std::vector<std::string> immutable;  // path prefixes served as never changing
};

class StaticIndex {
 public:
  // Walks the tree beneath `source.root` (hidden names skipped: no request path reaches them).
  // Never fails: what it could not learn is looked up per request (see complete()).
  static StaticIndex build(const IndexSource& source, const IndexLimits& limits = {});

  StaticIndex(StaticIndex&&) noexcept = default;
  StaticIndex& operator=(StaticIndex&&) noexcept = default;

  // The entry of a resolved path ("assets/app.js"), if it names a servable file.
  const IndexedFile* find(std::string_view relative) const {
    const auto it = files_.find(relative);
    return it == files_.end() ? nullptr : &it->second;
  }
  // False when some path may name a file without an entry (a link to a directory, a file that
  // could not be opened for a passing reason): a miss is then looked up on disk.
  bool complete() const { return complete_; }
  // Whether anything in the tree changed since the walk began (or cannot be watched): one
  // ioctl on the watch, none once a change was seen. Callers ask once per turn of their loop,
  // before trusting the entries with the requests that turn read.
  bool changed() const;
  // The index file's entry, or null: then fallback_error() says why it cannot be served, or is
  // 0 when it must be looked up per request.
  const IndexedFile* fallback() const { return fallback_; }
  int fallback_error() const { return fallback_error_; }
  const IndexStats& stats() const { return stats_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  friend class IndexBuilder;
  StaticIndex() = default;

  std::shared_ptr<const Catalogue> catalogue_;  // the entries point into it
  std::unordered_map<std::string, IndexedFile, Hash, std::equal_to<>> files_;
  UniqueFd watch_;  // inotify, on every folder walked; never read: a queued event is the news
  std::unique_ptr<std::atomic<bool>> changed_ = std::make_unique<std::atomic<bool>>(false);
  const IndexedFile* fallback_ = nullptr;
  int fallback_error_ = 0;
  bool complete_ = true;
  IndexStats stats_;
};

}  // namespace tvcr::spa
