// The static index answers as a look-up on disk would: every request of a table, against the
// service with and without an index of the same tree, must get the same status, fields and body,
// with the index keeping files in memory, open, or neither, and with and without a catalogue.
#include "spa/static_index.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "reply_text.hpp"
#include "spa/catalogue_build.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

using Fields = std::vector<std::pair<http::field, std::string>>;

// Three hundred near-identical lines, 7990 bytes in all: over the 100-byte memory_file of the
// tighter limits, and repetitive enough to compress well.
std::string script() {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "export const value" + std::to_string(i) + " = 1;\n";
  return text;
}

// Gives each test its own tree on disk, with small, large, empty, hidden and nested files and
// three links, and the means to compare two services over it. The tests differ in the index they
// build and in what they do to the tree before asking.
class StaticIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "spa-index-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so the pattern has to be writable, and root_
    // takes it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write("index.html", "<!doctype html><title>console</title>\n");
    write("app.js", script());
    write("small.css", "body{}\n");
    write("big.bin", std::string(200'000, 'b'));
    write("empty.txt", "");
    write(".env", "SECRET=1\n");
    fs::create_directories(root_ / "assets/deep");
    write("assets/chunk.js", script() + "// chunk\n");
    write("assets/deep/font.woff2", std::string(70'000, 'f'));
    write("assets/page.html", "<p>page</p>");
    fs::create_symlink("/etc/hostname", root_ / "escape");
    fs::create_symlink("assets/page.html", root_ / "inside.html");
    fs::create_symlink("missing", root_ / "dangling");
  }
  // remove_all deletes the links themselves and does not follow them, so the target of escape
  // stays untouched.
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, closed at the end of the statement: the bytes are in the file
  // before the next step looks at it.
  void write(const fs::path& relative, std::string_view content) {
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  std::string index_file() const { return (root_ / "index.html").string(); }
  IndexSource source() const {
    return {.root = root_.string(), .index_file = index_file(), .catalogue = {}, .immutable = {}};
  }

  // Every target against every field set, with the reply of both services side by side.
  void expect_same_answers(StaticService& fresh, StaticService& indexed) {
    // The /linked targets reach through a directory link only in the test that creates it;
    // elsewhere they are plain misses.
    const char* const targets[] = {"/",
                                   "/index.html",
                                   "/app.js",
                                   "/small.css",
                                   "/big.bin",
                                   "/empty.txt",
                                   "/.env",
                                   "/escape",
                                   "/dangling",
                                   "/inside.html",
                                   "/assets",
                                   "/assets/",
                                   "/assets/chunk.js",
                                   "/assets/gone.js",
                                   "/assets/deep/font.woff2",
                                   "/assets/page.html",
                                   "/app.js/",
                                   "/deep/link",
                                   "/a%00b",
                                   "/%2e%2e/app.js",
                                   "/assets//chunk.js",
                                   "/linked/app.js",
                                   "/linked/x"};
    const std::string app_tag = header(reply_of(fresh, "/app.js", {}), "ETag");
    const std::string chunk_tag = header(reply_of(fresh, "/assets/chunk.js", {}), "ETag");
    // app_tag is current for /app.js and foreign to a target such as /big.bin, so one field set
    // covers both a match and a mismatch.
    const Fields field_sets[] = {
        {},
        {{http::field::accept_encoding, "gzip, br"}},
        {{http::field::range, "bytes=1-4"}},
        {{http::field::range, "bytes=1-4"}, {http::field::accept_encoding, "gzip"}},
        {{http::field::range, "bytes=-3"}, {http::field::if_range, app_tag}},
        {{http::field::range, "bytes=999999-"}},
        {{http::field::range, "bytes=\x80"}},
        {{http::field::if_none_match, app_tag}},
        {{http::field::if_none_match, chunk_tag}, {http::field::accept_encoding, "gzip"}},
        {{http::field::if_match, "\"other\""}},
        {{http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"}},
    };
    for (const auto* target : targets) {
      for (const auto& fields : field_sets) {
        for (const auto method : {http::verb::get, http::verb::head}) {
          const auto want = reply_of(fresh, target, fields, method);
          const auto got = reply_of(indexed, target, fields, method);
          const auto where = ::testing::Message()
                             << target << " with " << fields.size() << " fields, first "
                             << (fields.empty() ? "" : fields[0].second);
          EXPECT_EQ(got.status, want.status) << where;
          EXPECT_EQ(got.fields, want.fields) << where;
          EXPECT_EQ(got.content_length(), want.content_length()) << where;
          // body() reads through the descriptor or takes the bytes held in memory, whichever the
          // reply has, so two replies may differ in how they carry the content but not in the
          // content.
          EXPECT_EQ(body(got), body(want)) << where;
        }
      }
    }
  }

  // The reply can point into the index's memory, so it must not be used after the index is gone.
  static Reply reply_of(StaticService& service, std::string_view target, const Fields& fields,
                        http::verb method = http::verb::get) {
    return answer(service, target, fields, method);
  }

  fs::path root_;
};

// In memory, open, on disk only: each way the index may keep a file.
const IndexLimits kLimits[] = {
    {},
    {.open_files = 2, .memory_file = 100, .memory_bytes = 120, .rendered_bytes = 600},
    {.open_files = 0, .memory_file = 0, .memory_bytes = 0, .rendered_bytes = 0},
};

TEST_F(StaticIndexTest, AnswersAsALookUpOnDisk) {
  for (const auto& limits : kLimits) {
    auto index = std::make_shared<const StaticIndex>(StaticIndex::build(source(), limits));
    // Links to files, even outward or dangling ones, leave the index complete. Were it incomplete,
    // misses would go to the disk and the comparison would say little about the index.
    EXPECT_TRUE(index->complete());
    StaticService fresh(root_.string(), index_file());
    StaticService indexed(root_.string(), index_file(), {}, index);
    expect_same_answers(fresh, indexed);
  }
}

TEST_F(StaticIndexTest, AnswersAsALookUpWithTheDeliveryFeatures) {
  CatalogueStats stats;
  auto catalogue = build_catalogue(root_.string(),
                                   {.compress = {Coding::Gzip, Coding::Br},
                                    .validators = ValidatorMode::FileIdentity,
                                    .source_dir = {},
                                    .html_rebranded = false},
                                   stats);
  ASSERT_TRUE(catalogue);
  // Without at least one compressed variant the Accept-Encoding cases would compare plain files
  // only.
  ASSERT_GT(stats.variants, 0u);
  const DeliveryConfig delivery{std::make_shared<const Catalogue>(std::move(*catalogue)),
                                {"/assets/", "/index.html/"}};
  for (const auto& limits : kLimits) {
    // The index gets the same catalogue and prefixes as the services, or the replies could differ
    // for reasons other than where a file is looked up.
    auto index =
        std::make_shared<const StaticIndex>(StaticIndex::build({.root = root_.string(),
                                                                .index_file = index_file(),
                                                                .catalogue = delivery.catalogue,
                                                                .immutable = delivery.immutable},
                                                               limits));
    StaticService fresh(root_.string(), index_file(), delivery);
    StaticService indexed(root_.string(), index_file(), delivery, index);
    expect_same_answers(fresh, indexed);
  }
}

// A link to a directory opens paths the walk does not follow: a miss is then looked up on disk.
TEST_F(StaticIndexTest, LinkedDirectoriesAreLookedUpOnDisk) {
  // The link points at the root itself, so a walk that followed it would meet linked/linked/...
  // again and again. It is made before the build, and its presence makes the index incomplete.
  fs::create_directory_symlink(".", root_ / "linked");
  auto index = std::make_shared<const StaticIndex>(StaticIndex::build(source()));
  EXPECT_FALSE(index->complete());
  StaticService fresh(root_.string(), index_file());
  StaticService indexed(root_.string(), index_file(), {}, index);
  expect_same_answers(fresh, indexed);
  // Two services that both answered with the index page would also count as equal; this shows that
  // the file behind the link is found.
  EXPECT_EQ(body(reply_of(indexed, "/linked/app.js", {})), script());
}

// Nothing of ours writes the tree after the walk, but someone else may: from the first change
// on, the service looks files up on disk again.
TEST_F(StaticIndexTest, ChangesAfterTheWalkAreLookedUpOnDisk) {
  const std::function<void()> changes[] = {
      [&] { write("app.js", "changed"); },
      [&] { write("assets/new.js", "new"); },
      [&] { fs::remove(root_ / "index.html"); },
      [&] { fs::rename(root_ / "small.css", root_ / "assets/small.css"); },
      [&] { fs::last_write_time(root_ / "big.bin", fs::file_time_type::clock::now()); },
  };
  for (const auto& change : changes) {
    // Each change starts from a fresh tree, so that an earlier one cannot be what is noticed. The
    // lambdas capture the fixture by reference and read root_ when called, so they act on the new
    // directory.
    TearDown();
    SetUp();
    auto index = std::make_shared<const StaticIndex>(StaticIndex::build(source()));
    StaticService indexed(root_.string(), index_file(), {}, index);
    indexed.check_tree();
    EXPECT_FALSE(index->changed());
    change();
    // changed() reports the change before the service has looked; check_tree() then lets the
    // service act on it, so it comes before the comparison.
    EXPECT_TRUE(index->changed());
    indexed.check_tree();
    StaticService fresh(root_.string(), index_file());
    expect_same_answers(fresh, indexed);
  }
}

TEST_F(StaticIndexTest, AMissingIndexFileAnswersWithTheSystemText) {
  // Removed before the walk, so the build has no file to offer as the fallback, and the reason has
  // to come out as 404 under each set of limits.
  fs::remove(root_ / "index.html");
  for (const auto& limits : kLimits) {
    auto index = std::make_shared<const StaticIndex>(StaticIndex::build(source(), limits));
    StaticService indexed(root_.string(), index_file(), {}, index);
    const auto reply = reply_of(indexed, "/deep/link", {});
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.text_body, "No such file or directory (os error 2)");
  }
}

TEST_F(StaticIndexTest, BoundsHoldAndKeptFilesNeedNoDescriptorPerAnswer) {
  const IndexLimits limits{.open_files = 1, .memory_file = 100, .memory_bytes = 150};
  auto index = std::make_shared<const StaticIndex>(StaticIndex::build(source(), limits));
  const auto& stats = index->stats();
  // index.html, app.js, small.css, big.bin, empty.txt, the three files under assets, and
  // inside.html, which counts apart from the file it links to.
  EXPECT_EQ(stats.files, 9u);  // the dangling and outward links name no file; .env is hidden
  EXPECT_LE(stats.memory_bytes, 150u);
  // app.js, big.bin, chunk.js and font.woff2 are all over 100 bytes and compete for the single
  // descriptor.
  EXPECT_EQ(stats.open_files, 1u);
  const auto* small = index->find("small.css");
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(small->body.in_memory);
  EXPECT_EQ(small->body.bytes, "body{}\n");
  EXPECT_EQ(index->find("big.bin")->body.in_memory, false);
  EXPECT_EQ(index->find(".env"), nullptr);
  EXPECT_EQ(index->find("escape"), nullptr);
  EXPECT_EQ(index->fallback(), index->find("index.html"));

  StaticService indexed(root_.string(), index_file(), {}, index);
  const auto reply = reply_of(indexed, "/small.css", {});
  EXPECT_FALSE(reply.has_file());
  EXPECT_EQ(reply.body().data(), small->body.bytes.data());  // borrowed, not copied
}

// Kept descriptors leave most of the process's limit to connections, whatever the bound asks.
TEST_F(StaticIndexTest, KeptDescriptorsStayWithinAShareOfTheLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered, so the process may raise it again without privilege.
  low.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto index = StaticIndex::build(
      source(), {.open_files = 2048, .memory_file = 0, .memory_bytes = 0, .rendered_bytes = 0});
  // The limit holds for the whole process, so it is restored before anything else opens files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // 2048 were asked for and nine files are there to open, yet of 16 descriptors only two are kept.
  EXPECT_EQ(index.stats().open_files, 2u);
  EXPECT_TRUE(index.complete());
}

}  // namespace
}  // namespace tvcr::spa
