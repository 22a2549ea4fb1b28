#include "spa/static_index.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/sys_error.hpp"
#include "log/log.hpp"
#include "spa/root_dir.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;

// Errors that say the path names no file, and will keep saying so: nothing changes the working
// copy. A look-up per request would meet them again and answer with the index.
bool names_no_file(int error) {
  return error == ENOENT || error == ENOTDIR || error == EISDIR || error == EINVAL ||
         error == ELOOP || error == EXDEV || error == EACCES || error == EPERM;
}

// Every way a folder's entries, or the files in it, can change.
constexpr std::uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO;

// Kept descriptors stay below an eighth of what the process may open now, so that connections
// always have room.
std::size_t descriptor_bound(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const auto most = limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur / 8;
  return std::min<std::size_t>(wanted, most);
}

}  // namespace

class IndexBuilder {
 public:
  IndexBuilder(const IndexSource& source, const IndexLimits& limits)
      : source_(source), limits_(limits), root_(source.root) {
    limits_.open_files = descriptor_bound(limits.open_files);
    index_.catalogue_ = source.catalogue;
  }

  StaticIndex build() {
    index_.watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!root_.valid()) {
      index_.complete_ = false;
    } else {
      // Watched before it is read, so that no change slips between the two.
      watch(root_.path());
      walk();
    }
    find_fallback();
    return std::move(index_);
  }

 private:
  void walk() {
    std::error_code ec;
    fs::recursive_directory_iterator it(root_.path(), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // A folder that cannot be watched has made the index unusable: reading on is wasted.
      if (index_.changed_->load(std::memory_order_relaxed)) return;
      const auto& path = it->path();
      if (path.filename().native().starts_with('.')) {
        it.disable_recursion_pending();
        continue;
      }
      const auto kind = it->symlink_status(ec).type();
      if (ec) break;
      if (kind == fs::file_type::directory) {
        watch(path.native());
        continue;
      }
      // Paths through a link to a directory are not walked: those are looked up per request.
      std::error_code target_ec;
      if (kind == fs::file_type::symlink && it->is_directory(target_ec)) {
        index_.complete_ = false;
        continue;
      }
      add(path.lexically_relative(root_.path()).generic_string());
    }
    if (ec) index_.complete_ = false;
  }

  // A folder that cannot be watched leaves the index unusable: every change must be seen.
  void watch(const std::string& dir) {
    if (index_.changed_->load(std::memory_order_relaxed)) return;
    if (index_.watch_ && ::inotify_add_watch(index_.watch_.get(), dir.c_str(), kChanges) >= 0)
      return;
    log::warn(kLogTarget,
              "Files are looked up on disk for every request: cannot watch {} for changes: {}", dir,
              SysError::os_text(errno));
    index_.changed_->store(true);
  }

  void add(std::string relative) {
    auto opened = root_.open(relative);
    if (!opened) {
      if (!names_no_file(opened.error())) index_.complete_ = false;
      return;
    }
    auto [it, fresh] = index_.files_.try_emplace(std::move(relative));
    if (!fresh) return;
    describe(it->first, std::move(*opened), freshness_of(it->first, source_.immutable), it->second);
  }

  // The index file, when it is an entry of the tree; else it is looked up per request.
  void find_fallback() {
    const auto& root = source_.root;
    if (source_.index_file.starts_with(root + "/")) {
      const auto key = std::string_view(source_.index_file).substr(root.size() + 1);
      if ((index_.fallback_ = index_.find(key))) return;
    }
    auto opened = open_regular(AT_FDCWD, source_.index_file.c_str());
    // An error that may pass (EMFILE, ENOMEM) is met again per request rather than fixed here.
    if (!opened && names_no_file(opened.error())) index_.fallback_error_ = opened.error();
  }

  void describe(std::string_view relative, OpenedFile opened, Freshness freshness,
                IndexedFile& file) {
    identify(file, relative, relative.substr(relative.rfind('/') + 1), FileVersion::of(opened.meta),
             source_.catalogue.get());
    file.freshness = freshness;
    const bool varies = file.catalogued && !file.catalogued->variants.empty();
    render(file.fields, file.version, file.name, file.etag, freshness, varies);
    keep(file.body, std::move(opened.fd), file.version.length);
    if (varies) {
      for (const auto& variant : file.catalogued->variants) {
        auto& form = file.variants.emplace_back();
        render(form.fields, file.version, file.name, variant.etag, freshness, true);
        keep_variant(form.body, variant);
      }
    }
    ++index_.stats_.files;
  }

  void render(std::string& out, const FileVersion& version, std::string_view name,
              std::string_view etag, Freshness freshness, bool varies) {
    if (index_.stats_.rendered_bytes >= limits_.rendered_bytes) return;
    append_file_fields(out, version, name, etag, freshness, varies);
    out.shrink_to_fit();
    index_.stats_.rendered_bytes += out.size();
  }

  void keep(KeptBody& body, UniqueFd fd, std::uint64_t length) {
    auto& stats = index_.stats_;
    if (length <= limits_.memory_file && stats.memory_bytes + length <= limits_.memory_bytes) {
      if (!read_all(fd.get(), length, body.bytes) && body.bytes.size() == length) {
        body.in_memory = true;
        stats.memory_bytes += length;
        ++stats.in_memory;
        return;
      }
      body.bytes = {};
    }
    if (stats.open_files < limits_.open_files) {
      body.fd = std::move(fd);
      ++stats.open_files;
    }
  }

  void keep_variant(KeptBody& body, const Variant& variant) {
    const bool room = index_.stats_.open_files < limits_.open_files ||
                      (variant.length <= limits_.memory_file &&
                       index_.stats_.memory_bytes + variant.length <= limits_.memory_bytes);
    if (!room) return;
    auto opened = open_regular(source_.catalogue->variant_dir.get(), variant.file_name.c_str());
    if (opened && static_cast<std::uint64_t>(opened->meta.st_size) == variant.length)
      keep(body, std::move(opened->fd), variant.length);
  }

  const IndexSource& source_;
  IndexLimits limits_;
  RootDir root_;
  StaticIndex index_;
};

void identify(IndexedFile& file, std::string_view relative, std::string_view name,
              const FileVersion& version, const Catalogue* catalogue) {
  file.name = name;
  file.version = version;
  const CatalogueEntry* const entry =
      catalogue && !relative.empty() ? catalogue->find(relative) : nullptr;
  file.catalogued = entry && entry->stamp == version ? entry : nullptr;
  file.etag.clear();
  if (file.catalogued) {
    file.etag.append(file.catalogued->etag);
    file.dates_validate = file.catalogued->dates_validate;
  } else {
    append_entity_tag(file.etag, version);
    file.dates_validate = true;
  }
}

bool StaticIndex::changed() const {
  if (changed_->load(std::memory_order_relaxed)) return true;
  int queued = 0;
  if (::ioctl(watch_.get(), FIONREAD, &queued) == 0 && queued == 0) return false;
  if (!changed_->exchange(true))
    log::info(
        kLogTarget,
        "The working copy changed after start-up; its files are looked up on disk from now on");
  return true;
}

StaticIndex StaticIndex::build(const IndexSource& source, const IndexLimits& limits) {
  return IndexBuilder(source, limits).build();
}

}  // namespace tvcr::spa
