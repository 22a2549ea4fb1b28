#pragma once
// The roots that upstream certificates are checked against, parsed once per client and handed
// to every new TLS context by reference; libcurl's own CA options would copy and re-parse the
// whole bundle for each transfer and each connection.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <string_view>

namespace tvcr::forward {

class TrustStore {
 public:
  explicit TrustStore(std::string_view pem);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  std::size_t size() const { return count_; }

  // For CURLOPT_SSL_CTX_FUNCTION with this store as CURLOPT_SSL_CTX_DATA.
  static CURLcode install(CURL* easy, void* ssl_ctx, void* self);

 private:
  X509_STORE* store_;
  std::size_t count_ = 0;
};

}  // namespace tvcr::forward
