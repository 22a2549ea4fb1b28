/*
 * Drives Settings::from_env through environment variables and checks what comes back. Problems
 * take two routes: a missing directory is returned as an error value, while a malformed value ends
 * the process with code 101 and a message. The tests of the second kind therefore run the call in
 * a child process. Since the environment belongs to the whole process, the fixture clears the
 * variables both before and after each test.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace tvcr {
namespace {

// Each test sets exactly the variables it names; the rest are unset.
class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"API_URL", "BRAND", "DIR", "PORT", "WORKERS", "COMPRESS", "VALIDATORS", "IMMUTABLE"})
      ::unsetenv(name);
  }
  // Clearing again keeps a value set by the last test away from other tests in the same process.
  void TearDown() override { SetUp(); }
};

TEST_F(SettingsEnv, DefaultsWhenUnset) {
  auto s = Settings::from_env();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->api_url.href(), kDefaultApiUrl);
  EXPECT_FALSE(s->brand.has_value());
  EXPECT_EQ(s->dir, "/usr/share/tal-vessa-console/html");
  EXPECT_EQ(s->port, 4200);
  EXPECT_EQ(s->workers, 10u);
  EXPECT_TRUE(s->delivery.compress.empty());
  EXPECT_EQ(s->delivery.validators, ValidatorMode::FileIdentity);
  EXPECT_TRUE(s->delivery.immutable.empty());
  // With all three delivery options at their defaults no catalogue is needed; the next test turns
  // all three on and expects the opposite.
  EXPECT_FALSE(s->delivery.needs_catalogue());
}

TEST_F(SettingsEnv, DeliveryValuesAreTakenInTheirOrder) {
  ::setenv("COMPRESS", "zstd,br,gzip", 1);
  ::setenv("VALIDATORS", "content", 1);
  ::setenv("IMMUTABLE", "/assets/,/static/js/", 1);
  auto s = Settings::from_env();
  ASSERT_TRUE(s.has_value());
  // The codings stay as written, zstd first, and are not sorted into a fixed order.
  EXPECT_EQ(s->delivery.compress, (std::vector{Coding::Zstd, Coding::Br, Coding::Gzip}));
  EXPECT_EQ(s->delivery.validators, ValidatorMode::Content);
  EXPECT_EQ(s->delivery.immutable, (std::vector<std::string>{"/assets/", "/static/js/"}));
  EXPECT_TRUE(s->delivery.needs_catalogue());
}

TEST_F(SettingsEnv, ValuesAreTakenAndDirIsCanonical) {
  // The process id keeps test runs that overlap from sharing a directory.
  const auto tmp =
      std::filesystem::temp_directory_path() / ("tvcr-settings-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp / "real");
  // A link left by an earlier run would make the creation of the new one fail.
  std::filesystem::remove(tmp / "link");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  ::setenv("BRAND", "", 1);
  ::setenv("DIR", (tmp / "link" / "." / ".." / "real").c_str(), 1);
  ::setenv("PORT", "+08080", 1);
  ::setenv("WORKERS", "0", 1);
  auto s = Settings::from_env();
  // Cleans up before the assertions, as a failed ASSERT leaves the test at once. The settings hold
  // the path as text, so they do not need the directory any more.
  std::filesystem::remove_all(tmp);
  ASSERT_TRUE(s.has_value());
  // An empty BRAND is a brand of its own and differs from an unset one, which gives no value.
  ASSERT_TRUE(s->brand.has_value());
  EXPECT_EQ(*s->brand, "");
  // The temporary directory may itself be reached through a link, so the expected path is made
  // canonical too.
  EXPECT_EQ(s->dir, std::filesystem::canonical(std::filesystem::temp_directory_path()).string() +
                        "/tvcr-settings-" + std::to_string(::getpid()) + "/real");
  EXPECT_EQ(s->port, 8080);
  EXPECT_EQ(s->workers, 0u);
}

TEST_F(SettingsEnv, NonUtf8ValuesCountAsUnset) {
  ::setenv("PORT", "80\xff", 1);
  ::setenv("BRAND", "\xc3", 1);
  // FF never occurs in UTF-8, and C3 needs a second byte. PORT falls back to 4200 here, whereas
  // readable text with a bad digit would be fatal.
  auto s = Settings::from_env();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->port, 4200);
  EXPECT_FALSE(s->brand.has_value());
}

TEST_F(SettingsEnv, MissingDirIsReturnedAsNotFound) {
  ::setenv("DIR", "/nonexistent/tvcr/dir", 1);
  auto s = Settings::from_env();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), ENOENT);
  EXPECT_EQ(s.error().kind(), ErrorKind::NotFound);
}

using SettingsDeath = SettingsEnv;

TEST_F(SettingsDeath, BadValuesAreFatalAndOnlyTheFirstIsReported) {
  // An empty value counts as set, so it is an error and does not select the default. List items
  // are compared exactly: " gzip" with its space and "GZIP" are both unknown. A prefix needs a
  // slash at each end, and "/" alone does not satisfy that.
  const struct {
    const char* name;
    const char* value;
    const char* report;
  } cases[] = {
      {"PORT", "65536", "Failed to parse PORT: .*too large"},
      {"PORT", "", "Failed to parse PORT: .*empty"},
      {"PORT", " 80", "Failed to parse PORT: .*invalid digit"},
      {"WORKERS", "-1", "Failed to parse WORKERS: .*invalid digit"},
      {"API_URL", "", "URL: relative URL without a base"},
      {"API_URL", "localhost", "URL: relative URL without a base"},
      {"COMPRESS", "", "Failed to parse COMPRESS: empty value"},
      {"COMPRESS", "br,,gzip", "Failed to parse COMPRESS: empty item"},
      {"COMPRESS", "br,deflate", "Failed to parse COMPRESS: unknown encoding 'deflate'"},
      {"COMPRESS", "br, gzip", "Failed to parse COMPRESS: unknown encoding ' gzip'"},
      {"COMPRESS", "GZIP", "Failed to parse COMPRESS: unknown encoding 'GZIP'"},
      {"COMPRESS", "gzip,br,gzip", "Failed to parse COMPRESS: encoding 'gzip' listed twice"},
      {"VALIDATORS", "", "Failed to parse VALIDATORS: empty value"},
      {"VALIDATORS", "hash", "Failed to parse VALIDATORS: unknown mode 'hash'"},
      {"IMMUTABLE", "", "Failed to parse IMMUTABLE: empty value"},
      {"IMMUTABLE", "/assets", "Failed to parse IMMUTABLE: '/assets' does not begin and end"},
      {"IMMUTABLE", "assets/", "Failed to parse IMMUTABLE: 'assets/' does not begin and end"},
      {"IMMUTABLE", "/", "Failed to parse IMMUTABLE: '/' does not begin and end"},
      {"IMMUTABLE", "/a//b/", "Failed to parse IMMUTABLE: '/a//b/' has an empty segment"},
      {"IMMUTABLE", "/a/.cache/", "Failed to parse IMMUTABLE: '/a/.cache/' has a segment starting"},
      {"IMMUTABLE", "/a/,/a/", "Failed to parse IMMUTABLE: '/a/' listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv(c.name, c.value, 1);
    // The child inherits the variable set just before and exits in place of the test process. The
    // report is a pattern searched for in its standard error, so it may be just a part of the
    // message.
    EXPECT_EXIT(Settings::from_env(), ::testing::ExitedWithCode(101), c.report);
    ::unsetenv(c.name);
  }
  ::setenv("PORT", "x", 1);
  ::setenv("WORKERS", "y", 1);
  // Both values are bad and PORT is the one named, so the order in which variables are checked is
  // part of the behaviour.
  EXPECT_EXIT(Settings::from_env(), ::testing::ExitedWithCode(101), "Failed to parse PORT");
  ::unsetenv("PORT");
  ::unsetenv("WORKERS");
  ::setenv("COMPRESS", "lz4", 1);
  ::setenv("IMMUTABLE", "x", 1);
  // In the same way COMPRESS is reported ahead of IMMUTABLE.
  EXPECT_EXIT(Settings::from_env(), ::testing::ExitedWithCode(101), "Failed to parse COMPRESS");
}

}  // namespace
}  // namespace tvcr
