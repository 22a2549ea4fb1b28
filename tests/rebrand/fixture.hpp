#pragma once
// Small trees on disk for the tests, in a fresh temporary directory per test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

namespace tvcr::rebrand::testing {

class TreeTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // Absolute path of a fixture entry.
  std::string at(std::string_view rel) const;
  // Creates the file and any missing parent directories.
  void file(std::string_view rel, std::string_view content = "", mode_t mode = 0644) const;
  void dir(std::string_view rel) const;
  void symlink(std::string_view target, std::string_view rel) const;
  void fifo(std::string_view rel) const;
  void socket(std::string_view rel) const;
  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;
  mode_t mode(std::string_view rel) const;

  std::string root_;
};

// The file's whole content.
std::string slurp(const std::string& path);

// Runs `body` in a forked child and returns what the child wrote to standard error followed by
// the text `body` returned.
std::string run_in_child(const std::function<std::string()>& body);

// The same without root privileges: as nobody when the tests run as root, since permission bits
// do not bind root. The tree must then be reachable by nobody.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace tvcr::rebrand::testing
