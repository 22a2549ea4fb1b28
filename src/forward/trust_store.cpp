#include "forward/trust_store.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace tvcr::forward {

X509_STORE* TrustStore::load() {
  if (store_ != nullptr) return store_;
  store_ = X509_STORE_new();
  if (store_ == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem_.data(), static_cast<int>(pem_.size()));
  if (bio == nullptr) return store_;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store_, cert) == 1) ++count_;
    X509_free(cert);
  }
  BIO_free(bio);
  return store_;
}

TrustStore::~TrustStore() {
  X509_STORE_free(store_);
}

CURLcode TrustStore::install(CURL*, void* ssl_ctx, void* self) noexcept {
  X509_STORE* store = static_cast<TrustStore*>(self)->load();
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace tvcr::forward
