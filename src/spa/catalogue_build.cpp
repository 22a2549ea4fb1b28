#include "spa/catalogue_build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "log/log.hpp"
#include "spa/content_hash.hpp"
#include "spa/encoders.hpp"
#include "spa/file_headers.hpp"
#include "spa/media_type.hpp"
#include "spa/root_dir.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;

// Larger files are not compressed: they would hold that much memory twice while start-up runs,
// and a console's bundles are far smaller.
constexpr std::uint64_t kMaxCompressedInput = 64 << 20;
constexpr std::size_t kHashChunk = 1 << 20;
constexpr std::string_view kVariantFolder = "/.variantsXXXXXX";

// A variant's tag: the file's own with the coding appended inside the quotes, so it is as
// stable as the file's and never equal to it.
std::string variant_tag(std::string_view file_tag, Coding coding) {
  std::string tag(file_tag.substr(0, file_tag.size() - 1));
  tag.push_back('-');
  tag.append(coding_name(coding));
  tag.push_back('"');
  return tag;
}

// Only a variant at least 10% smaller is worth a second entity and a Vary header.
bool worth_keeping(std::size_t encoded, std::uint64_t original) {
  return encoded * 10 <= original * 9;
}

Status hash_stream(int fd, std::string& buffer, ContentHash& hash) {
  buffer.resize(kHashChunk);
  off_t offset = 0;
  while (true) {
    const auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError::last();
    if (n == 0) return std::nullopt;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
}

Status write_all(int dir, const std::string& name, std::string_view bytes) {
  const UniqueFd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return SysError::last();
  while (!bytes.empty()) {
    const auto n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError::last();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

class Builder {
 public:
  Builder(const std::string& root, const CatalogueOptions& options, CatalogueStats& stats)
      : root_(root), options_(options), stats_(stats) {}

  Expected<Catalogue, SysError> build() {
    if (!options_.compress.empty()) {
      if (auto err = make_variant_folder()) return Unexpected{std::move(*err)};
    }
    std::error_code ec;
    fs::recursive_directory_iterator it(root_, ec), end;
    if (ec) return Unexpected{SysError::from_errno(ec.value())};
    for (; it != end; it.increment(ec)) {
      if (ec) return Unexpected{SysError::from_errno(ec.value())};
      const auto name = it->path().filename().native();
      if (name.starts_with('.')) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file(ec)) continue;
      if (auto err = add(it->path().lexically_relative(root_).generic_string()))
        return Unexpected{std::move(*err)};
    }
    return std::move(catalogue_);
  }

 private:
  Status make_variant_folder() {
    std::string pattern = root_ + std::string(kVariantFolder);
    if (!::mkdtemp(pattern.data())) return SysError::last();
    catalogue_.variant_dir.reset(::open(pattern.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!catalogue_.variant_dir) return SysError::last();
    return std::nullopt;
  }

  bool content_validators() const { return options_.validators == ValidatorMode::Content; }

  // Under content validators the copy takes its source's modification time. A source that has
  // gone since the copy leaves the copy's own.
  void take_source_time(const std::string& relative, const std::string& path) const {
    struct stat source {};
    if (::stat((options_.source_dir + "/" + relative).c_str(), &source) != 0) return;
    const timespec times[2] = {{0, UTIME_OMIT}, source.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  // A file that cannot be opened or read gets no entry: the service then treats it as it
  // treats every file without the catalogue, and meets the same error when asked for it.
  Status add(std::string relative) {
    const std::string path = root_ + "/" + relative;
    if (content_validators()) take_source_time(relative, path);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat meta {};
    if (!fd || ::fstat(fd.get(), &meta) != 0) return std::nullopt;
    CatalogueEntry entry;
    entry.stamp = FileVersion::of(meta);
    const auto name = std::string_view(relative).substr(relative.rfind('/') + 1);
    const bool compress = !options_.compress.empty() && is_compressible(media_type_of(name)) &&
                          entry.stamp.length <= kMaxCompressedInput;
    if (compress || content_validators()) {
      const auto read = compress ? read_all(fd.get(), entry.stamp.length, bytes_)
                                 : hash_stream(fd.get(), bytes_, hash_);
      if (read) {
        log::debug(kLogTarget, "not catalogued: {}: {}", relative, read->describe());
        return std::nullopt;
      }
    }
    if (content_validators()) {
      if (compress) hash_.update(bytes_);
      append_digest_tag(entry.etag, hash_.finish());
      entry.dates_validate = !(options_.html_rebranded && name.ends_with(".html"));
    } else {
      append_entity_tag(entry.etag, entry.stamp);
    }
    if (compress) {
      if (auto err = add_variants(entry)) return err;
    }
    ++stats_.files;
    catalogue_.entries.emplace(std::move(relative), std::move(entry));
    return std::nullopt;
  }

  Status add_variants(CatalogueEntry& entry) {
    for (const auto coding : options_.compress) {
      if (!encode(coding, bytes_, encoded_) || !worth_keeping(encoded_.size(), bytes_.size()))
        continue;
      Variant variant{coding,
                      std::to_string(next_number_++) + "." + std::string(coding_name(coding)),
                      encoded_.size(), variant_tag(entry.etag, coding)};
      if (auto err = write_all(catalogue_.variant_dir.get(), variant.file_name, encoded_))
        return err;
      if (entry.variants.empty()) stats_.identity_bytes += bytes_.size();
      stats_.variant_bytes += encoded_.size();
      ++stats_.variants;
      entry.variants.push_back(std::move(variant));
    }
    return std::nullopt;
  }

  std::string root_;
  const CatalogueOptions& options_;
  CatalogueStats& stats_;
  Catalogue catalogue_;
  ContentHash hash_;
  std::string bytes_;    // the file being catalogued
  std::string encoded_;  // its variant being built
  std::size_t next_number_ = 0;
};

}  // namespace

Expected<Catalogue, SysError> build_catalogue(const std::string& working_copy,
                                              const CatalogueOptions& options,
                                              CatalogueStats& stats) {
  return Builder(working_copy, options, stats).build();
}

}  // namespace tvcr::spa
