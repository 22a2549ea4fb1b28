/*
 * Computes a SHA-256 digest piece by piece through OpenSSL and hands out its leading bytes. A
 * digest is started on construction and again by each finish, so one object can serve for several
 * messages in turn. A failing OpenSSL call is fatal.
 */
#include "spa/content_hash.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "core/fatal.hpp"

namespace tvcr::spa {

struct ContentHash::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free};
  void start() {
    // Also catches a context that could not be allocated.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
      fatal("SHA-256 digest", "OpenSSL could not start a digest");
  }
};

ContentHash::ContentHash() : impl_(std::make_unique<Impl>()) {
  impl_->start();
}
// Defaulted here, where Impl is complete, because destroying it needs the full type.
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;
ContentHash::~ContentHash() = default;

void ContentHash::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->context.get(), bytes.data(), bytes.size()) != 1)
    fatal("SHA-256 digest", "OpenSSL could not update a digest");
}

ContentDigest ContentHash::finish() {
  unsigned char full[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->context.get(), full, &length) != 1 || length < 16)
    fatal("SHA-256 digest", "OpenSSL could not finish a digest");
  // A finalised context takes no more data until it is initialised again.
  impl_->start();
  ContentDigest digest{};
  std::copy_n(full, digest.size(), digest.begin());
  return digest;
}

}  // namespace tvcr::spa
