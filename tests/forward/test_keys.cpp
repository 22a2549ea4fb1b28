/*
 * Makes throwaway keys and certificates by running the openssl command in a temporary folder, and
 * builds TLS server contexts from them. The constructor writes the authority, the server key with
 * its certificate, and the intermediate; issue() later signs further certificates with those
 * files, all for the same server key. test_server_context() loads that key with a chain file and
 * fixes the ALPN answer by wire. The folder is the shared state, so paths handed out are good only
 * until the TestKeys object is destroyed.
 */
#include "test_keys.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvcr::forward::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path fresh_folder(const fs::path& parent) {
  // mkdtemp replaces the X's in place, hence the writable string, and creates the folder under a
  // name not yet taken, so test processes running side by side do not collide.
  std::string pattern = (parent / "tvcr-keys-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the test keys");
  return pattern;
}

// Runs openssl's commands in `dir`; what they said is the error when one fails.
void run_openssl(const fs::path& dir, const std::string& commands) {
  // The exec redirects everything the shell runs after it, and the && chain stops at the first
  // failure, so the log ends with the command that failed.
  const std::string script = "cd " + dir.string() + " && exec >openssl.log 2>&1 && " + commands;
  if (std::system(script.c_str()) != 0) {
    throw std::runtime_error(read_whole_file(dir / "openssl.log"));
  }
}

}  // namespace

TestKeys::TestKeys() : dir_(fresh_folder(fs::temp_directory_path())) {
  // The authority comes first because it signs the other two. -nodes leaves the keys unencrypted,
  // so nothing prompts for a passphrase. The intermediate needs CA:TRUE and keyCertSign for its
  // signatures to count; pathlen:0 lets it sign server certificates but no further authority.
  run_openssl(
      dir_,
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=tvcr-test-ca && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf && "
      // An intermediate authority; an elliptic-curve key is quick to make.
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
      "-keyout intermediate.key -out intermediate.csr -subj /CN=tvcr-test-intermediate && "
      "printf 'basicConstraints=critical,CA:TRUE,pathlen:0\\n"
      "keyUsage=critical,keyCertSign,cRLSign\\n' > intermediate.cnf && "
      "openssl x509 -req -in intermediate.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out intermediate.pem -days 2 -extfile intermediate.cnf");
}

TestKeys::~TestKeys() {
  // With an error code, a failed removal is ignored instead of throwing out of a destructor, which
  // would end the process.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string TestKeys::ca_pem() const {
  return read_whole_file(dir_ / "ca.pem");
}

fs::path TestKeys::issue(const LeafCertificate& leaf) const {
  // Subjects and names come from the tests' own tables; a quote would break the command.
  if (leaf.subject.find('\'') != std::string::npos) throw std::runtime_error("quoted subject");
  // A subfolder for each call lets the file names below be fixed, makes "../" reach the
  // authority's files, and goes away with dir_.
  const fs::path dir = fresh_folder(dir_);
  {
    // The block closes the stream, so the file is complete on disk before openssl reads it.
    std::ofstream ext(dir / "ext.cnf");
    ext << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (!leaf.alt_names.empty()) ext << "subjectAltName=" << leaf.alt_names << "\n";
  }
  // A stem for two files: "../ca" becomes ../ca.pem and ../ca.key.
  const std::string issuer = leaf.through_intermediate ? "../intermediate" : "../ca";
  run_openssl(dir,
              "openssl req -new -key ../server.key -out leaf.csr -subj '" + leaf.subject +
                  "' && openssl x509 -req -in leaf.csr -CA " + issuer + ".pem -CAkey " + issuer +
                  ".key -CAcreateserial -out leaf.pem -days 2 -extfile ext.cnf && cat leaf.pem" +
                  (leaf.through_intermediate ? " ../intermediate.pem" : "") + " > chain.pem");
  return dir / "chain.pem";
}

const TestKeys& test_keys() {
  // If the constructor throws, the next call tries again.
  static const TestKeys keys;
  return keys;
}

ServerContext test_server_context(Wire wire) {
  return test_server_context(wire, test_keys().certificate());
}

// The chain must certify private_key(), as those from issue() do: OpenSSL compares the key with
// the certificate already loaded and refuses a mismatch.
ServerContext test_server_context(Wire wire, const fs::path& chain) {
  // OpenSSL writes to the socket with write(2): a client that has gone must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ServerContext ctx(SSL_CTX_new(TLS_server_method()));
  // A key that does not load would show only later, as a puzzling failed handshake.
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx.get(), chain.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), test_keys().private_key().c_str(), SSL_FILETYPE_PEM) !=
          1) {
    throw std::runtime_error("the test's TLS server context could not be made");
  }
  // ALPN's wire form: the protocol's length, then its name.
  static const unsigned char h2[] = {2, 'h', '2'};
  // Static because the context keeps the pointer and handshakes use it after this function has
  // returned.
  static const unsigned char http1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_select_cb(
      ctx.get(),
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned inlen, void* arg) {
        // The length byte gives the list's size: 2 + 1 = 3 bytes for h2, 8 + 1 = 9 for http/1.1.
        // When the client does not offer that protocol, NOACK lets the handshake go on without
        // ALPN.
        const auto* ours = static_cast<const unsigned char*>(arg);
        return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, ours, ours[0] + 1u,
                                     in, inlen) == OPENSSL_NPN_NEGOTIATED
                   ? SSL_TLSEXT_ERR_OK
                   : SSL_TLSEXT_ERR_NOACK;
      },
      const_cast<unsigned char*>(wire == Wire::TlsHttp2 ? h2 : http1));
  return ctx;
}

// These become part of the test names, so they must be distinct and free of spaces and
// punctuation.
std::string wire_name(const ::testing::TestParamInfo<Wire>& info) {
  switch (info.param) {
    case Wire::Plain:
      return "Plain";
    case Wire::TlsHttp1:
      return "TlsHttp1";
    case Wire::TlsHttp2:
      return "TlsHttp2";
  }
  return "";
}

}  // namespace tvcr::forward::testing
