#pragma once
// The roots that upstream certificates are checked against, parsed once per client on its first
// TLS connection and handed to every new TLS context by reference, rather than parsed again
// for each connection.
#include <openssl/x509_vfy.h>

#include <string_view>

namespace tvcr::forward {

class TrustStore {
 public:
  // The PEM text must outlive the store.
  explicit TrustStore(std::string_view pem) : pem_(pem) {}
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // The number of roots, parsing them if that has not happened yet.
  std::size_t size() { return load() == nullptr ? 0 : count_; }

  // The parsed roots (parsed on first use); null when out of memory.
  X509_STORE* load();

 private:
  std::string_view pem_;
  X509_STORE* store_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace tvcr::forward
