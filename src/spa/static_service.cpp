#include "spa/static_service.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "log/log.hpp"
#include "spa/accept_encoding.hpp"
#include "spa/byte_range.hpp"
#include "spa/file_headers.hpp"
#include "spa/http_date.hpp"
#include "spa/media_type.hpp"
#include "spa/path_decoder.hpp"
#include "spa/preconditions.hpp"

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kPlainText = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kMethodNotAllowed = "Request did not meet this resource's requirements.";
// A 405 must name the methods the resource does take.
constexpr std::string_view kAllowedMethods = "Allow: GET, HEAD\r\n";
// On every answer about a file that has variants, the identity's included, so that caches keep
// one answer per encoding.
constexpr std::string_view kVaryEncoding = "Vary: Accept-Encoding\r\n";
// A path under an immutable prefix that names no file: the index there would be taken for the
// missing asset (HTML parsed as a script).
constexpr std::string_view kNotFound = "Not Found";
// O_NONBLOCK keeps a FIFO from blocking the open; it changes nothing for regular files.
// O_NOATIME: the first read of a freshly copied file would otherwise update its access time,
// a journalled inode write that can hold the worker for as long as the disk is busy writing
// back the rest of the copy. The working copy is ours, so the flag is allowed; a file owned
// by someone else (EPERM) is opened without it.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOATIME;

struct OpenedFile {
  UniqueFd fd;
  struct stat meta {};
};

// Only regular files are served.
Expected<OpenedFile, int> examine(UniqueFd fd) {
  OpenedFile file{std::move(fd)};
  if (::fstat(file.fd.get(), &file.meta) != 0) return Unexpected{errno};
  if (S_ISDIR(file.meta.st_mode)) return Unexpected{EISDIR};
  if (!S_ISREG(file.meta.st_mode)) return Unexpected{EINVAL};
  return file;
}

std::string_view base_name(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

void respond_text(Reply& out, unsigned status, std::string_view body) {
  out.status = status;
  out.fields.append(kPlainText);
  out.text_body.append(body);
}

void append_field(std::string& fields, std::string_view name, std::string_view value) {
  fields.append(name);
  fields.append(": ");
  fields.append(value);
  fields.append("\r\n");
}

void append_number(std::string& out, std::uint64_t value) {
  const fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

void append_file_fields(std::string& fields, const struct stat& meta, std::string_view name,
                        std::string_view etag, Freshness freshness, bool varies) {
  const auto type = media_type_of(name);
  fields.append("Content-Type: ");
  fields.append(type);
  if (is_utf8_text(type)) fields.append("; charset=utf-8");
  fields.append("\r\nContent-Disposition: ");
  append_content_disposition(fields, type, name);
  fields.append("\r\nLast-Modified: ");
  append_http_date(fields, meta.st_mtim.tv_sec);
  fields.append("\r\n");
  append_field(fields, "ETag", etag);
  append_field(fields, "Accept-Ranges", "bytes");
  if (const auto cache_control = cache_control_of(type, freshness); !cache_control.empty())
    append_field(fields, "Cache-Control", cache_control);
  if (varies) fields.append(kVaryEncoding);
}

// The variant that Accept-Encoding picks among the entry's, if any.
const Variant* choose_variant(const RequestHead& request, const CatalogueEntry& entry) {
  std::array<Coding, kCodingCount> codings{};
  std::size_t count = 0;
  for (const auto& variant : entry.variants) codings[count++] = variant.coding;
  const auto coding = choose_coding(request, std::span(codings.data(), count));
  if (!coding) return nullptr;
  for (const auto& variant : entry.variants) {
    if (variant.coding == *coding) return &variant;
  }
  return nullptr;
}

}  // namespace

void Reply::clear() {
  status = 200;
  fields.clear();
  text_body.clear();
  file.reset();
  offset = 0;
  length = 0;
}

struct StaticService::Impl {
  std::string root;
  UniqueFd root_fd;
  int root_error = 0;  // why root_fd is not open
  bool have_openat2 = true;
  std::string index_path;
  std::string index_key;  // the index file's path below the root, for the catalogue
  DeliveryConfig delivery;
  std::string decoded;   // scratch
  std::string relative;  // scratch
  std::string etag;      // scratch
  std::string bounded;   // scratch: "/" + relative + "/", to compare with immutable prefixes

  Impl(std::string root_path, std::string index, DeliveryConfig options)
      : root(std::move(root_path)), delivery(std::move(options)) {
    index_path = std::move(index);
    // Before the root is made canonical: both texts come from the same working copy path.
    if (index_path.starts_with(root + "/")) index_key = index_path.substr(root.size() + 1);
    open_root();
  }

  // Whether the looked-up path is an immutable prefix or lies below one.
  bool under_immutable_prefix() {
    if (delivery.immutable.empty()) return false;
    bounded.clear();
    bounded.push_back('/');
    bounded.append(relative);
    if (!relative.empty()) bounded.push_back('/');
    for (const auto& prefix : delivery.immutable) {
      if (bounded.starts_with(prefix)) return true;
    }
    return false;
  }

  // The catalogue's entry for the file, unless the file changed since start-up.
  const CatalogueEntry* catalogued(std::string_view key, const FileVersion& version) const {
    if (!delivery.catalogue || key.empty()) return nullptr;
    const auto* entry = delivery.catalogue->find(key);
    return entry && entry->stamp == version ? entry : nullptr;
  }

  UniqueFd open_variant(const Variant& variant) const {
    const int dir = delivery.catalogue->variant_dir.get();
    int fd = ::openat(dir, variant.file_name.c_str(), kOpenFlags);
    if (fd < 0 && errno == EPERM)
      fd = ::openat(dir, variant.file_name.c_str(), kOpenFlags & ~O_NOATIME);
    if (fd < 0)
      log::debug(kLogTarget, "variant {} unavailable: {}", variant.file_name,
                 SysError::os_text(errno));
    return UniqueFd(fd);
  }

  void open_root() {
    const std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(root.c_str(), nullptr),
                                                                &std::free);
    if (canonical) {
      root = canonical.get();
      root_fd.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!root_fd) {
      root_error = errno;
      log::error(kLogTarget, "Specified path is not a directory: {:?}", root);
      return;
    }
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const UniqueFd probe(
        static_cast<int>(::syscall(SYS_openat2, root_fd.get(), ".", &how, sizeof how)));
    have_openat2 = probe.valid() || errno != ENOSYS;
  }

  // The file named by `relative`, looked up beneath the root.
  Expected<OpenedFile, int> open_beneath() const {
    if (!root_fd) return Unexpected{root_error};
    if (relative.empty()) return Unexpected{EISDIR};
    if (relative.find('\0') != std::string::npos) return Unexpected{EINVAL};
    int fd = -1;
    if (have_openat2) {
      open_how how{};
      how.flags = kOpenFlags;
      bool dropped_noatime = false;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      // EAGAIN: a concurrent rename raced with a ".." inside a link; worth another try.
      for (int attempt = 0; attempt < 3; ++attempt) {
        fd = static_cast<int>(
            ::syscall(SYS_openat2, root_fd.get(), relative.c_str(), &how, sizeof how));
        if (fd < 0 && errno == EPERM && !dropped_noatime) {
          how.flags &= ~static_cast<std::uint64_t>(O_NOATIME);
          dropped_noatime = true;
          continue;
        }
        if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      }
    } else {
      // The path holds no ".." and the working copy no links, so it stays beneath the root.
      fd = ::openat(root_fd.get(), relative.c_str(), kOpenFlags);
      if (fd < 0 && errno == EPERM)
        fd = ::openat(root_fd.get(), relative.c_str(), kOpenFlags & ~O_NOATIME);
    }
    if (fd < 0) return Unexpected{errno};
    return examine(UniqueFd(fd));
  }

  void handle(const RequestHead& request, Reply& out) {
    out.clear();
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      respond_text(out, 405, kMethodNotAllowed);
      out.fields.append(kAllowedMethods);
      return;
    }
    const auto path = target_path(request.target());
    if (const auto error = resolve_path(path, decoded, relative)) {
      out.status = 400;
      out.fields.append(kPlainText);
      append_message(out.text_body, *error);
      return;
    }
    const bool immutable = under_immutable_prefix();
    auto file = open_beneath();
    if (file) {
      respond_file(request, std::move(*file), relative, base_name(relative),
                   immutable ? Freshness::Immutable : Freshness::Revalidate, out);
      return;
    }
    if (log::enabled(log::Level::Debug))
      log::debug(kLogTarget, "error handling {}: {}", std::string_view(path),
                 SysError::os_text(file.error()));
    if (immutable) {
      respond_text(out, 404, kNotFound);
      return;
    }
    serve_index(request, out);
  }

  void serve_index(const RequestHead& request, Reply& out) {
    log::trace(kLogTarget, "serving default SPA page");
    int fd = ::open(index_path.c_str(), kOpenFlags);
    if (fd < 0 && errno == EPERM) fd = ::open(index_path.c_str(), kOpenFlags & ~O_NOATIME);
    auto file = fd >= 0 ? examine(UniqueFd(fd)) : Unexpected{errno};
    if (!file) {
      const auto kind = kind_of_errno(file.error());
      const unsigned status = kind == ErrorKind::NotFound           ? 404
                              : kind == ErrorKind::PermissionDenied ? 403
                                                                    : 500;
      respond_text(out, status, SysError::os_text(file.error()));
      return;
    }
    respond_file(request, std::move(*file), index_key, base_name(index_path), Freshness::Revalidate,
                 out);
  }

  // `key` names the file in the catalogue (its path below the root).
  void respond_file(const RequestHead& request, OpenedFile file, std::string_view key,
                    std::string_view name, Freshness freshness, Reply& out) {
    const auto& meta = file.meta;
    const auto version = FileVersion::of(meta);
    auto size = version.length;
    const CatalogueEntry* const entry = catalogued(key, version);
    etag.clear();
    if (entry) {
      etag.append(entry->etag);
    } else {
      append_entity_tag(etag, version);
    }
    Validators validators{etag, meta.st_mtim.tv_sec, !entry || entry->dates_validate};
    const bool varies = entry && !entry->variants.empty();

    ByteRange range{0, size};
    bool range_served = false;
    if (const auto it = request.find(http::field::range);
        it != request.end() && if_range_holds(request, validators)) {
      const auto chosen = first_satisfiable_range(it->value(), size);
      if (!chosen) {
        respond_range_error(chosen.error(), size, out);
        if (varies && out.status == 416) out.fields.append(kVaryEncoding);
        return;
      }
      range = *chosen;
      range_served = true;
    }

    // Ranges are served from the file itself, so a variant is only ever sent whole.
    const Variant* variant = varies && !range_served ? choose_variant(request, *entry) : nullptr;
    if (variant) {
      if (auto fd = open_variant(*variant)) {
        file.fd = std::move(fd);
        size = variant->length;
        range = ByteRange{0, size};
        etag.assign(variant->etag);
        validators.etag = etag;
      } else {
        variant = nullptr;
      }
    }

    switch (evaluate_preconditions(request, validators)) {
      case Precondition::Failed:
        out.status = 412;
        break;
      case Precondition::NotModified:
        out.status = 304;
        break;
      case Precondition::Pass:
        out.status = range.first != 0 || range.length < size ? 206 : 200;
        break;
    }
    append_file_fields(out.fields, meta, name, etag, freshness, varies);
    if (out.status == 412 || out.status == 304) return;
    if (variant) append_field(out.fields, "Content-Encoding", coding_name(variant->coding));

    // Also a range that happens to cover the whole file (a 200) says what it served, so that a
    // client that asked for a range can tell the answer is one.
    if (range_served) {
      out.fields.append("Content-Range: bytes ");
      append_number(out.fields, range.first);
      out.fields.push_back('-');
      append_number(out.fields, range.first + range.length - 1);
      out.fields.push_back('/');
      append_number(out.fields, size);
      out.fields.append("\r\n");
      if (request.find(http::field::accept_encoding) != request.end())
        append_field(out.fields, "Content-Encoding", "identity");
    }
    out.file = std::move(file.fd);
    out.offset = range.first;
    out.length = range.length;
  }

  static void respond_range_error(RangeError error, std::uint64_t size, Reply& out) {
    if (error == RangeError::NotVisibleAscii) {
      respond_text(out, 400, {});
      return;
    }
    out.status = 416;
    out.fields.append("Content-Range: bytes */");
    append_number(out.fields, size);
    out.fields.append("\r\n");
  }
};

StaticService::StaticService(std::string root, std::string index_file, DeliveryConfig delivery)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(index_file), std::move(delivery))) {}
StaticService::StaticService(StaticService&&) noexcept = default;
StaticService& StaticService::operator=(StaticService&&) noexcept = default;
StaticService::~StaticService() = default;

void StaticService::handle(const RequestHead& request, Reply& out) {
  impl_->handle(request, out);
}

}  // namespace tvcr::spa
