#include "forward/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

namespace tvcr::forward {

void SslFree::operator()(ssl_st* ssl) const noexcept {
  SSL_free(ssl);
}
void SslFree::operator()(ssl_ctx_st* ctx) const noexcept {
  SSL_CTX_free(ctx);
}
void SslFree::operator()(ssl_session_st* session) const noexcept {
  SSL_SESSION_free(session);
}

ssl_ctx_st* TlsContext::context() {
  if (ctx_) return ctx_.get();
  std::unique_ptr<ssl_ctx_st, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE* store = trust_.load();
  if (!ctx || store == nullptr || X509_STORE_up_ref(store) != 1) return nullptr;
  SSL_CTX_set_cert_store(ctx.get(), store);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Sessions are kept by us, per origin; the context's own cache would only grow.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  // Many upstreams close without close_notify; an answer framed by the close then still ends.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  ctx_ = std::move(ctx);
  return ctx_.get();
}

SslPtr TlsContext::open(std::string_view host, std::string_view origin, std::string_view alpn) {
  ssl_ctx_st* ctx = context();
  if (ctx == nullptr) return nullptr;
  SslPtr ssl(SSL_new(ctx));
  if (!ssl) return nullptr;
  SSL_set_connect_state(ssl.get());
  // Held to what browsers accept, so that the relay trusts no upstream a browser would refuse:
  // only the alternative names vouch for a host, never the subject's common name, and a wildcard
  // stands for a whole label, never part of one.
  X509_VERIFY_PARAM_set_hostflags(
      SSL_get0_param(ssl.get()),
      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string name(host);
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(name, not_an_address);
  if (not_an_address) {
    // A name: sent for the server to choose its certificate, and checked against it.
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), name.c_str()) != 1) {
      return nullptr;
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
    return nullptr;
  }
  if (SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned>(alpn.size())) != 0) {
    return nullptr;
  }
  const auto it = std::find_if(sessions_.begin(), sessions_.end(),
                               [&](const Resumable& r) { return r.origin == origin; });
  if (it != sessions_.end()) SSL_set_session(ssl.get(), it->session.get());
  return ssl;
}

void TlsContext::remember(std::string_view origin, ssl_st* ssl) {
  SSL_SESSION* session = SSL_get1_session(ssl);
  if (session == nullptr) return;
  std::unique_ptr<ssl_session_st, SslFree> owned(session);
  if (SSL_SESSION_is_resumable(session) != 1) return;
  std::erase_if(sessions_, [&](const Resumable& r) { return r.origin == origin; });
  if (sessions_.size() >= kMaxOrigins) sessions_.erase(sessions_.begin());
  sessions_.push_back(Resumable{std::string(origin), std::move(owned)});
}

std::string tls_failure_text(ssl_st* ssl, std::string_view host, unsigned long error) {
  const long verdict = ssl == nullptr ? X509_V_OK : SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK) {
    std::string text = "invalid peer certificate: ";
    text += X509_verify_cert_error_string(verdict);
    if (verdict == X509_V_ERR_HOSTNAME_MISMATCH || verdict == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      text += " for '";
      text += host;
      text += "'";
    }
    return text;
  }
  if (error != 0) {
    const char* reason = ERR_reason_error_string(error);
    return std::string("TLS handshake failed: ") + (reason != nullptr ? reason : "unknown error");
  }
  return "TLS handshake failed: connection closed by the peer";
}

}  // namespace tvcr::forward
