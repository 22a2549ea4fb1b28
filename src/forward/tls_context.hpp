#pragma once
// A worker's TLS client setup for upstream connections: one OpenSSL context with the trusted
// roots, a new session per connection that checks the peer's name or address, and the newest
// resumable session of each origin, so that a new connection to it skips the full handshake.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "forward/trust_store.hpp"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace tvcr::forward {

struct SslFree {
  void operator()(ssl_st* ssl) const noexcept;
  void operator()(ssl_ctx_st* ctx) const noexcept;
  void operator()(ssl_session_st* session) const noexcept;
};
using SslPtr = std::unique_ptr<ssl_st, SslFree>;

class TlsContext {
 public:
  explicit TlsContext(TrustStore& trust) : trust_(trust) {}
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // A client session for a connection to `host` (a name, or an address literal without
  // brackets) that verifies the peer's chain and its name or address as browsers do (only the
  // alternative names count, a wildcard only as a whole first label), and offers the application
  // protocols in ALPN's wire form. Null when OpenSSL has no memory left.
  SslPtr open(std::string_view host, std::string_view origin, std::string_view alpn);
  // Keeps the connection's session for the next connection to its origin, if resumable.
  void remember(std::string_view origin, ssl_st* ssl);

 private:
  ssl_ctx_st* context();

  struct Resumable {
    std::string origin;
    std::unique_ptr<ssl_session_st, SslFree> session;
  };
  // A relay talks to one origin, and to a few more through redirects.
  static constexpr std::size_t kMaxOrigins = 16;

  TrustStore& trust_;
  std::unique_ptr<ssl_ctx_st, SslFree> ctx_;
  std::vector<Resumable> sessions_;  // most recently stored last
};

// What a failed handshake is called, for the failure answer: the certificate's fault when it was
// refused, OpenSSL's reason otherwise.
std::string tls_failure_text(ssl_st* ssl, std::string_view host, unsigned long error);

}  // namespace tvcr::forward
