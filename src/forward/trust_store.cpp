/*
 * Builds the OpenSSL store on the first load; later calls return the same pointer, still owned
 * here.
 */
#include "forward/trust_store.hpp"

#include <openssl/pem.h>

namespace tvcr::forward {

X509_STORE* TrustStore::load() {
  if (store_ != nullptr) return store_;
  store_ = X509_STORE_new();
  if (store_ == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
  if (bio == nullptr) return store_;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, cert) == 1) ++count_;
    // The store took its own reference, so ours goes.
    X509_free(cert);
  }
  BIO_free(bio);
  return store_;
}

TrustStore::~TrustStore() {
  // Drops only our reference; each TLS context took its own.
  X509_STORE_free(store_);
}

}  // namespace tvcr::forward
