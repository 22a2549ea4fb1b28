#pragma once
// A certificate authority and a server certificate for "localhost" made by openssl for this test
// process, more server certificates made on demand, the TLS server context made with them, and the
// wires the client is tested over.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tvcr::forward::testing {

// A server certificate for the test's server key: its subject (as `openssl req -subj` takes it),
// its subjectAltName (none when empty), and whether an intermediate authority, itself vouched for
// by the test's authority, signed it instead of the authority.
struct LeafCertificate {
  std::string subject;
  std::string alt_names;
  bool through_intermediate = false;
};

class TestKeys {
 public:
  TestKeys();
  ~TestKeys();
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  std::string ca_pem() const;  // what the client is told to trust
  std::filesystem::path certificate() const { return dir_ / "server.pem"; }
  std::filesystem::path private_key() const { return dir_ / "server.key"; }
  // A new certificate for private_key(): a PEM file with the certificate, then the intermediate
  // authority's when that signed it, as a server sends its chain. Throws when openssl fails.
  std::filesystem::path issue(const LeafCertificate& leaf) const;

 private:
  std::filesystem::path dir_;
};

// Made on first use, removed when the process ends.
const TestKeys& test_keys();

// What the engine speaks to the upstream: cleartext HTTP/1.1; over TLS, HTTP/1.1 where the
// upstream offers only that and HTTP/2 where it selects h2.
enum class Wire { Plain, TlsHttp1, TlsHttp2 };

std::string wire_name(const ::testing::TestParamInfo<Wire>& info);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using ServerSsl = std::unique_ptr<SSL, SslFree>;
using ServerContext = std::unique_ptr<SSL_CTX, SslFree>;

// The server side of TLS with the test's server key and a chain, by default the certificate for
// localhost; ALPN selects h2 for Wire::TlsHttp2 and http/1.1 otherwise.
ServerContext test_server_context(Wire wire);
ServerContext test_server_context(Wire wire, const std::filesystem::path& chain);

}  // namespace tvcr::forward::testing
