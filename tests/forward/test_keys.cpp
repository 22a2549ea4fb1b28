#include "test_keys.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tvcr::forward::testing {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TestKeys::TestKeys()
    : dir_(fs::temp_directory_path() / ("tvcr-keys-" + std::to_string(::getpid()))) {
  fs::create_directories(dir_);
  const std::string script =
      "cd " + dir_.string() +
      " && exec >openssl.log 2>&1 && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=tvcr-test-ca && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf";
  if (std::system(script.c_str()) != 0) {
    throw std::runtime_error(read_whole_file(dir_ / "openssl.log"));
  }
}

TestKeys::~TestKeys() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::string TestKeys::ca_pem() const {
  return read_whole_file(dir_ / "ca.pem");
}

const TestKeys& test_keys() {
  static const TestKeys keys;
  return keys;
}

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
