#include "spa/static_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <span>

#include "core/expected.hpp"
#include "core/sys_error.hpp"
#include "log/log.hpp"
#include "spa/accept_encoding.hpp"
#include "spa/byte_range.hpp"
#include "spa/file_headers.hpp"
#include "core/http_date.hpp"
#include "spa/media_type.hpp"
#include "spa/path_decoder.hpp"
#include "spa/preconditions.hpp"
#include "spa/root_dir.hpp"

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kPlainText = "Content-Type: text/plain; charset=utf-8\r\n";
constexpr std::string_view kMethodNotAllowed = "Request did not meet this resource's requirements.";
// A 405 must name the methods the resource does take.
constexpr std::string_view kAllowedMethods = "Allow: GET, HEAD\r\n";
// A path under an immutable prefix that names no file: the index there would be taken for the
// missing asset (HTML parsed as a script).
constexpr std::string_view kNotFound = "Not Found";
// A file that could not be opened for a reason that may pass (descriptors or memory ran out):
// it may well be there, so neither the index nor a 404 may stand for it. Descriptors come back
// as answers end, within moments.
constexpr std::string_view kUnavailable = "Service Unavailable";
constexpr std::string_view kRetrySoon = "Retry-After: 1\r\n";

std::string_view base_name(std::string_view path) {
  return path.substr(path.rfind('/') + 1);
}

void respond_text(Reply& out, unsigned status, std::string_view body) {
  out.status = status;
  out.fields.append(kPlainText);
  out.text_body.append(body);
}

void respond_unavailable(Reply& out) {
  respond_text(out, 503, kUnavailable);
  out.fields.append(kRetrySoon);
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

// The place of the variant that Accept-Encoding picks among the entry's, if any.
std::optional<std::size_t> choose_variant(const RequestHead& request, const CatalogueEntry& entry) {
  std::array<Coding, kCodingCount> codings{};
  std::size_t count = 0;
  for (const auto& variant : entry.variants) codings[count++] = variant.coding;
  const auto coding = choose_coding(request, std::span(codings.data(), count));
  if (!coding) return std::nullopt;
  for (std::size_t i = 0; i < entry.variants.size(); ++i) {
    if (entry.variants[i].coding == *coding) return i;
  }
  return std::nullopt;
}

// The answer's body from what the index keeps (null: nothing), or from a descriptor opened for it.
void take_body(const KeptBody* kept, UniqueFd opened, ByteRange range, Reply& out) {
  if (kept && kept->in_memory) {
    out.kept_body = std::string_view(kept->bytes).substr(range.first, range.length);
    return;
  }
  out.offset = range.first;
  out.length = range.length;
  if (kept && kept->fd) {
    out.kept_file = kept->fd.get();
  } else {
    out.file = std::move(opened);
  }
}

}  // namespace

void Reply::clear() {
  status = 200;
  fields.clear();
  text_body.clear();
  kept_body.reset();
  file.reset();
  kept_file = -1;
  offset = 0;
  length = 0;
}

struct StaticService::Impl {
  RootDir root;
  OpenBelowRoot open_below;
  std::string index_path;
  std::string index_key;  // the index file's path below the root, for the catalogue
  DeliveryConfig delivery;
  // Null from the first change of the tree on; `held` keeps what answers under way borrow.
  std::shared_ptr<const StaticIndex> index;
  std::shared_ptr<const StaticIndex> held;
  std::string decoded;    // scratch
  std::string relative;   // scratch
  IndexedFile looked_up;  // scratch: a file found on disk, described as the index would

  Impl(std::string root_path, std::string index_file, DeliveryConfig options,
       std::shared_ptr<const StaticIndex> files, OpenBelowRoot open)
      : root(root_path),
        open_below(open),
        index_path(std::move(index_file)),
        delivery(std::move(options)),
        index(files),
        held(std::move(files)) {
    // Before the root is made canonical: both texts come from the same working copy path.
    if (index_path.starts_with(root_path + "/"))
      index_key = index_path.substr(root_path.size() + 1);
    if (!root.valid())
      log::error(kLogTarget, "Specified path is not a directory: {:?}", root.path());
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
    const IndexedFile* const known = index ? index->find(relative) : nullptr;
    // A known file's entry holds it; only a miss asks the settings again.
    const auto freshness = known ? known->freshness : freshness_of(relative, delivery.immutable);
    // Without an entry in a complete index, only the disk can say whether the path names a file.
    const bool disk_decides = !known && (!index || !index->complete());
    int error = 0;
    if (known) {
      auto opened = open_unkept(*known);
      if (opened) return respond_file(request, *known, freshness, std::move(opened->fd), out);
      error = opened.error();
    } else if (disk_decides || log::enabled(log::Level::Debug)) {
      // Without a complete index the disk decides; with one, only the debug line needs the
      // reason a look-up would give.
      auto file = open_below(root, relative);
      if (file && disk_decides) {
        describe(relative, base_name(relative), file->meta);
        return respond_file(request, looked_up, freshness, std::move(file->fd), out);
      }
      error = file ? ENOENT : file.error();
    }
    if (log::enabled(log::Level::Debug))
      log::debug(kLogTarget, "error handling {}: {}", std::string_view(path),
                 SysError::os_text(error));
    if ((known || disk_decides) && open_may_pass(error)) return respond_unavailable(out);
    if (freshness == Freshness::Immutable) {
      respond_text(out, 404, kNotFound);
      return;
    }
    serve_index(request, out);
  }

  void serve_index(const RequestHead& request, Reply& out) {
    log::trace(kLogTarget, "serving default SPA page");
    if (index && index->fallback_error() != 0)
      return respond_unreadable_index(index->fallback_error(), out);
    if (const IndexedFile* const fallback = index ? index->fallback() : nullptr) {
      UniqueFd opened;
      if (!fallback->body.kept()) {
        auto file = open_regular(AT_FDCWD, index_path.c_str());
        if (!file) return respond_unreadable_index(file.error(), out);
        opened = std::move(file->fd);
      }
      return respond_file(request, *fallback, Freshness::Revalidate, std::move(opened), out);
    }
    auto file = open_regular(AT_FDCWD, index_path.c_str());
    if (!file) return respond_unreadable_index(file.error(), out);
    describe(index_key, base_name(index_path), file->meta);
    respond_file(request, looked_up, Freshness::Revalidate, std::move(file->fd), out);
  }

  static void respond_unreadable_index(int error, Reply& out) {
    if (open_may_pass(error)) return respond_unavailable(out);
    const auto kind = kind_of_errno(error);
    const unsigned status = kind == ErrorKind::NotFound           ? 404
                            : kind == ErrorKind::PermissionDenied ? 403
                                                                  : 500;
    respond_text(out, status, SysError::os_text(error));
  }

  // A file the index keeps neither open nor in memory is opened now, beneath the root; a kept
  // one needs nothing.
  Expected<OpenedFile, int> open_unkept(const IndexedFile& file) const {
    if (file.body.kept()) return OpenedFile{};
    return open_below(root, relative);
  }

  // What the index would know of a file found on disk now (the head fields aside: nothing
  // renders them for a look-up, so they stay empty).
  void describe(std::string_view key, std::string_view name, const struct stat& meta) {
    identify(looked_up, key, name, FileVersion::of(meta), delivery.catalogue.get());
  }

  UniqueFd open_variant(const Variant& variant) const {
    auto opened = open_regular(delivery.catalogue->variant_dir.get(), variant.file_name.c_str());
    if (opened) return std::move(opened->fd);
    log::debug(kLogTarget, "variant {} unavailable: {}", variant.file_name,
               SysError::os_text(opened.error()));
    return {};
  }

  // The head fields of one form of the file: as the index rendered them when it did, for this
  // freshness, else rendered now.
  static void append_form_fields(std::string& out, const IndexedFile& file,
                                 std::string_view rendered, std::string_view etag,
                                 Freshness freshness, bool varies) {
    if (!rendered.empty() && file.freshness == freshness) {
      out.append(rendered);
    } else {
      append_file_fields(out, file.version, file.name, etag, freshness, varies);
    }
  }

  // `opened`: the file's descriptor when the index keeps none.
  void respond_file(const RequestHead& request, const IndexedFile& file, Freshness freshness,
                    UniqueFd opened, Reply& out) {
    auto size = file.version.length;
    Validators validators{file.etag, file.version.mtime_seconds, file.dates_validate};
    const CatalogueEntry* const entry = file.catalogued;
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
    auto variant = varies && !range_served ? choose_variant(request, *entry) : std::nullopt;
    const KeptBody* variant_body = nullptr;
    UniqueFd variant_fd;
    if (variant) {
      const Variant& chosen = entry->variants[*variant];
      variant_body = *variant < file.variants.size() ? &file.variants[*variant].body : nullptr;
      if (!variant_body || !variant_body->kept()) variant_fd = open_variant(chosen);
      if ((variant_body && variant_body->kept()) || variant_fd) {
        size = chosen.length;
        range = ByteRange{0, size};
        validators.etag = chosen.etag;
      } else {
        variant.reset();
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
    const Freshness claimed = answer_freshness(freshness, out.status);
    if (variant && *variant < file.variants.size()) {
      append_form_fields(out.fields, file, file.variants[*variant].fields, validators.etag, claimed,
                         varies);
    } else {
      append_form_fields(out.fields, file, variant ? std::string_view{} : file.fields,
                         validators.etag, claimed, varies);
    }
    if (out.status == 412 || out.status == 304) return;

    if (variant) {
      append_field(out.fields, "Content-Encoding", coding_name(entry->variants[*variant].coding));
      return take_body(variant_body, std::move(variant_fd), range, out);
    }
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
    take_body(&file.body, std::move(opened), range, out);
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

StaticService::StaticService(std::string root, std::string index_file, DeliveryConfig delivery,
                             std::shared_ptr<const StaticIndex> index, OpenBelowRoot open)
    : impl_(std::make_unique<Impl>(std::move(root), std::move(index_file), std::move(delivery),
                                   std::move(index), open)) {}
StaticService::StaticService(StaticService&&) noexcept = default;
StaticService& StaticService::operator=(StaticService&&) noexcept = default;
StaticService::~StaticService() = default;

void StaticService::handle(const RequestHead& request, Reply& out) {
  impl_->handle(request, out);
}

void StaticService::check_tree() {
  if (impl_->index && impl_->index->changed()) impl_->index = nullptr;
}

}  // namespace tvcr::spa
