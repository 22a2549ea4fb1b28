// The opt-in delivery features of the static service over a real catalogue: precompressed
// variants, content validators and immutable prefixes.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "reply_text.hpp"
#include "spa/catalogue_build.hpp"
#include "spa/static_index.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

using Fields = std::vector<std::pair<http::field, std::string_view>>;

// Unpacks a whole body in one call. The size argument is the length of the expected original and
// serves as the output capacity, so a body that unpacks to more fails. A failure returns a marker
// text instead of bytes, which then shows up in the caller's comparison.
std::string decode(Coding coding, std::string_view bytes, std::size_t size) {
  std::string out(size, '\0');
  switch (coding) {
    case Coding::Br: {
      std::size_t n = out.size();
      if (BrotliDecoderDecompress(bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS)
        return "<not brotli>";
      out.resize(n);
      return out;
    }
    case Coding::Gzip: {
      z_stream stream{};
      // The 15 is the largest window, 2^15 = 32768 bytes, so a stream written with any smaller
      // window can be read too.
      inflateInit2(&stream, 15 + 16);  // gzip wrapper only
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
      stream.avail_in = static_cast<uInt>(bytes.size());
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      // Z_FINISH asks for everything in this one call. Only Z_STREAM_END means that the trailer
      // was reached, so a truncated stream or too small a buffer ends in the marker text below.
      const int result = inflate(&stream, Z_FINISH);
      out.resize(stream.total_out);
      inflateEnd(&stream);
      return result == Z_STREAM_END ? out : "<not gzip>";
    }
    case Coding::Zstd: {
      const auto n = ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size());
      if (ZSTD_isError(n)) return "<not zstd>";
      out.resize(n);
      return out;
    }
  }
  // The cases above all return, so control gets here only with a value that has no case; the line
  // also gives the function a result on that path.
  return {};
}

// A script long enough for every coding to shrink it well.
std::string script() {
  // The text is the same on every call, so tests can compare a served body with a fresh call. It
  // has 200 lines of 29 fixed characters plus 490 digits, 6290 bytes in all.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "export function handler" + std::to_string(i) + "() {}\n";
  return text;
}

// Makes bytes that a compressor can hardly shrink, from a fixed seed, so the file is the same on
// every run.
std::string noise(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (auto& b : bytes) {
    // Unsigned arithmetic wraps at 2^32, which is well defined and serves as the modulus of this
    // generator.
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods
    // and could be compressed.
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Gives a test one source tree and lets it start any number of services, each over its own copy of
// that tree. Tests edit source_ to affect later starts and copy_ to affect the service started
// last.
class DeliveryTest : public ::testing::Test {
 protected:
  // Runs before each test, so edits to the source never reach another one. The script, the two
  // pages and route.txt are long enough to compress well; the noise and the three-byte style sheet
  // stand for files that gain nothing.
  void SetUp() override {
    source_ = make_dir("spa-source-XXXXXX");
    write(source_, "index.html", "<!doctype html><title>Tal Vessa</title>" + script());
    write(source_, "assets/app.5f3a9c1e.js", script());
    write(source_, "assets/page.html", "<p>help</p>" + script());
    write(source_, "assets/photo.png", noise(4000));
    write(source_, "assets/tiny.css", "a{}");
    write(source_, "route.txt", script());
  }
  // Runs after the test body, when the services local to it are already destroyed, and removes the
  // source and the copies alike.
  void TearDown() override {
    for (const auto& dir : dirs_) fs::remove_all(dir);
  }

  // mkdtemp writes the chosen name over the six X characters, so it needs a writable string and a
  // name that ends in them. The directory is recorded in dirs_ for removal.
  fs::path make_dir(const char* name) {
    std::string pattern = (fs::temp_directory_path() / name).string();
    if (!::mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp";
    dirs_.push_back(pattern);
    return pattern;
  }
  // Creates missing parent folders first. An existing file is emptied and rewritten in place, so
  // it keeps its inode while its size and modification time can change.
  static void write(const fs::path& root, const fs::path& relative, std::string_view content) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative, std::ios::binary | std::ios::trunc) << content;
  }

  // A fresh working copy of the source (new inodes and modification times, as on every start)
  // and its catalogue; with `indexed`, also the start-up index of the copy.
  StaticService start(const CatalogueOptions& options, std::vector<std::string> immutable = {},
                      bool indexed = false) {
    const auto copy = make_dir("spa-copy-XXXXXX");
    fs::copy(source_, copy, fs::copy_options::recursive);
    // Only the copy gets the new title. The source keeps the old page, so the two differ just as a
    // rebranded page differs from the file it was made from.
    if (options.html_rebranded)
      write(copy, "index.html", "<!doctype html><title>Acme</title>" + script());
    // The source directory differs from test to test, so it is filled in here on a copy of the
    // options, which leaves shared ones such as kAllCodings untouched.
    auto with_source = options;
    with_source.source_dir = source_.string();
    CatalogueStats stats;
    auto catalogue = build_catalogue(copy.string(), with_source, stats);
    // The fatal ASSERT form needs a function that returns void, so a failure is only recorded
    // here.
    EXPECT_TRUE(catalogue.has_value());
    // Remembers the latest copy only. A test that starts two services must save the first path
    // before the second start.
    copy_ = copy;
    DeliveryConfig delivery{std::make_shared<const Catalogue>(std::move(*catalogue)),
                            std::move(immutable)};
    const auto index_file = (copy / "index.html").string();
    std::shared_ptr<const StaticIndex> index;
    // The index must be built before the return below, because it reads delivery.catalogue and
    // delivery.immutable, which that line moves away. Without indexed, the service receives a null
    // pointer.
    if (indexed) {
      index = std::make_shared<const StaticIndex>(
          StaticIndex::build({.root = copy.string(),
                              .index_file = index_file,
                              .catalogue = delivery.catalogue,
                              .immutable = delivery.immutable}));
    }
    return StaticService(copy.string(), index_file, std::move(delivery), std::move(index));
  }

  static Reply get(StaticService& service, std::string_view target, const Fields& fields = {}) {
    return answer(service, target, fields);
  }

  // The tree that later starts copy from; no service serves it directly.
  fs::path source_;
  fs::path copy_;
  // Holds the source and all copies, so that TearDown can remove them even if the test stopped
  // early.
  std::vector<fs::path> dirs_;
};

// Builds the options of one start. By default entity tags come from the file's identity and the
// page is not rebranded; source_dir stays unset until start fills it in.
CatalogueOptions options(std::vector<Coding> compress,
                         ValidatorMode validators = ValidatorMode::FileIdentity,
                         bool html_rebranded = false) {
  CatalogueOptions built;
  built.compress = std::move(compress);
  built.validators = validators;
  built.html_rebranded = html_rebranded;
  return built;
}

const CatalogueOptions kAllCodings = options({Coding::Br, Coding::Gzip, Coding::Zstd});

// Asks for the same script plain and in three codings, and checks that the forms differ in bytes
// and tag but agree in type and in their unpacked content.
TEST_F(DeliveryTest, EachCodingHasItsOwnVariantLengthAndEntityTag) {
  auto service = start(kAllCodings);
  const auto original = script();
  const auto identity = get(service, "/assets/app.5f3a9c1e.js");
  EXPECT_EQ(body(identity), original);
  EXPECT_EQ(header(identity, "Content-Encoding"), "<none>");
  EXPECT_EQ(header(identity, "Vary"), "Accept-Encoding");
  // The set begins with the tag of the plain form, so a coding that reused it, or the tag of
  // another coding, would make the insert below fail.
  std::set<std::string> tags{header(identity, "ETag")};
  for (const auto coding : {Coding::Br, Coding::Gzip, Coding::Zstd}) {
    const std::string name(coding_name(coding));
    const auto reply =
        get(service, "/assets/app.5f3a9c1e.js", {{http::field::accept_encoding, name}});
    EXPECT_EQ(reply.status, 200u) << name;
    EXPECT_EQ(header(reply, "Content-Encoding"), name);
    EXPECT_EQ(header(reply, "Vary"), "Accept-Encoding") << name;
    EXPECT_EQ(header(reply, "Content-Type"), "text/javascript; charset=utf-8") << name;
    const auto bytes = body(reply);
    EXPECT_EQ(reply.content_length(), bytes.size()) << name;
    // Both sides are multiplied to avoid fractions: a variant may have at most nine tenths of the
    // original size, here 5661 of 6290 bytes.
    EXPECT_LE(bytes.size() * 10, original.size() * 9) << name;
    EXPECT_EQ(decode(coding, bytes, original.size()), original) << name;
    const auto tag = header(reply, "ETag");
    EXPECT_TRUE(tag.starts_with('"') && tag.ends_with('"')) << tag;  // strong
    EXPECT_TRUE(tags.insert(tag).second) << name << " shares " << tag;
  }
  // The index fallback has variants too.
  const auto fallback = get(service, "/settings/users", {{http::field::accept_encoding, "br"}});
  // No file matches this path, so the index page is served, with the variant and caching rule of
  // that page.
  EXPECT_EQ(header(fallback, "Content-Encoding"), "br");
  EXPECT_EQ(header(fallback, "Cache-Control"), "no-cache");
}

// A file without variants gives the same answer whatever the client accepts. A Vary field would
// only split the entries of shared caches, so it must be absent even though the request here names
// three codings.
TEST_F(DeliveryTest, FilesThatDoNotShrinkHaveNoVariantsAndNoVary) {
  auto service = start(kAllCodings);
  for (const auto target : {"/assets/photo.png", "/assets/tiny.css"}) {
    const auto reply = get(service, target, {{http::field::accept_encoding, "br, gzip, zstd"}});
    EXPECT_EQ(reply.status, 200u) << target;
    EXPECT_EQ(header(reply, "Content-Encoding"), "<none>") << target;
    EXPECT_EQ(header(reply, "Vary"), "<none>") << target;
  }
}

TEST_F(DeliveryTest, ConditionalAndRangeAnswersCarryVaryAndMatchOnlyTheirOwnForm) {
  auto service = start(kAllCodings);
  const auto target = "/assets/app.5f3a9c1e.js";
  // The three tags are fetched up front from the same service, since with validators based on file
  // identity a tag from another start would not match.
  const auto br_tag = header(get(service, target, {{http::field::accept_encoding, "br"}}), "ETag");
  const auto gzip_tag =
      header(get(service, target, {{http::field::accept_encoding, "gzip"}}), "ETag");
  const auto identity_tag = header(get(service, target), "ETag");
  const struct {
    Fields fields;
    unsigned status;
    std::string_view encoding;
    std::string etag;
  } cases[] = {
      {{{http::field::accept_encoding, "br"}, {http::field::if_none_match, br_tag}},
       304,
       "<none>",
       br_tag},
      {{{http::field::accept_encoding, "br"}, {http::field::if_none_match, gzip_tag}},
       200,
       "br",
       br_tag},
      {{{http::field::accept_encoding, "br"}, {http::field::if_none_match, identity_tag}},
       200,
       "br",
       br_tag},
      {{{http::field::if_none_match, br_tag}}, 200, "<none>", identity_tag},
      {{{http::field::accept_encoding, "gzip"}, {http::field::if_match, br_tag}},
       412,
       "<none>",
       gzip_tag},
      // Ranges come from the file itself, whatever the browser accepts.
      {{{http::field::accept_encoding, "br"}, {http::field::range, "bytes=0-9"}},
       206,
       "identity",
       identity_tag},
      {{{http::field::accept_encoding, "br"}, {http::field::range, "bytes=0-"}},
       200,
       "identity",
       identity_tag},
      {{{http::field::accept_encoding, "br"},
        {http::field::range, "bytes=0-9"},
        {http::field::if_range, br_tag}},
       200,
       "br",
       br_tag},
  };
  // A tag confirms only the form that the request would get: accepting br with the br tag gives
  // 304, but with the gzip tag the full br body is sent again. The same rule makes If-Match with
  // the br tag fail for a gzip request. In the last row the br tag does not name the file that
  // ranges are cut from, so the range is dropped and the br body sent.
  for (const auto& c : cases) {
    const auto reply = get(service, target, c.fields);
    // The request fields cannot be streamed into a message, so the expected status and tag
    // identify the row that failed.
    const auto shown = fmt::format("{} {}", c.status, c.etag);
    EXPECT_EQ(reply.status, c.status) << shown;
    EXPECT_EQ(header(reply, "Vary"), "Accept-Encoding") << shown;
    EXPECT_EQ(header(reply, "Content-Encoding"), c.encoding) << shown;
    EXPECT_EQ(header(reply, "ETag"), c.etag) << shown;
  }
  // The script has only 6290 bytes, so an offset of 99999 lies past its end.
  const auto unsatisfiable = get(service, target, {{http::field::range, "bytes=99999-"}});
  EXPECT_EQ(unsatisfiable.status, 416u);
  EXPECT_EQ(header(unsatisfiable, "Vary"), "Accept-Encoding");
}

// Starts two services from one source, as two instances of a program would be, and requires equal
// validators from both. It then edits the source and requires a new tag for the edited file alone.
TEST_F(DeliveryTest, ContentValidatorsAgreeAcrossCopiesAndFollowTheBytes) {
  const auto content = options({Coding::Gzip}, ValidatorMode::Content);
  auto first = start(content);
  // The next start overwrites copy_, so the path of the first copy is saved here.
  const auto first_copy = copy_;
  auto second = start(content);
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((first_copy / "route.txt").c_str(), &a), 0);
  ASSERT_EQ(::stat((copy_ / "route.txt").c_str(), &b), 0);
  // A precondition of the test: with equal inodes, tags made from the file's identity might agree
  // too and the comparison would prove less.
  ASSERT_NE(a.st_ino, b.st_ino);
  for (const auto target : {"/route.txt", "/", "/assets/photo.png"}) {
    for (const auto accept : {"", "gzip"}) {
      const Fields fields{{http::field::accept_encoding, accept}};
      const auto one = get(first, target, fields);
      const auto two = get(second, target, fields);
      EXPECT_EQ(header(one, "ETag"), header(two, "ETag")) << target << accept;
      EXPECT_EQ(header(one, "Last-Modified"), header(two, "Last-Modified")) << target << accept;
      // A validator of one instance is good at the other.
      const auto revalidated = get(second, target,
                                   {{http::field::accept_encoding, accept},
                                    {http::field::if_none_match, header(one, "ETag")}});
      EXPECT_EQ(revalidated.status, 304u) << target << accept;
    }
  }
  const auto before = header(get(first, "/route.txt"), "ETag");
  EXPECT_EQ(before.size(), 34u) << before;  // 128 bits in hex, quoted
  // One more byte in the source is enough. The two running services keep their own copies, so only
  // the next start sees it.
  write(source_, "route.txt", script() + "!");
  auto changed = start(content);
  EXPECT_NE(header(get(changed, "/route.txt"), "ETag"), before);
  // A file that was not edited keeps its tag, although it sits in yet another copy with another
  // inode.
  EXPECT_EQ(header(get(changed, "/assets/photo.png"), "ETag"),
            header(get(first, "/assets/photo.png"), "ETag"));
}

TEST_F(DeliveryTest, ARebrandedPageIsNeverValidatedByItsDate) {
  const auto plain = options({}, ValidatorMode::Content);
  auto unbranded = start(plain);
  // The options differ from the plain ones only in the last flag, which also makes start rewrite
  // index.html in the copy.
  auto branded = start(options({}, ValidatorMode::Content, true));
  const auto old = get(unbranded, "/");
  const auto now = get(branded, "/");
  EXPECT_NE(header(old, "ETag"), header(now, "ETag"));
  // Same source file, same date; the date must not claim the browser holds the new bytes.
  EXPECT_EQ(header(old, "Last-Modified"), header(now, "Last-Modified"));
  // Both services give this same date, so it cannot tell the two pages apart. The branded service
  // must therefore ignore it and send 200, while the unbranded one, as a control, still answers
  // 304.
  const auto date = header(old, "Last-Modified");
  EXPECT_EQ(get(branded, "/", {{http::field::if_modified_since, date}}).status, 200u);
  EXPECT_EQ(get(unbranded, "/", {{http::field::if_modified_since, date}}).status, 304u);
  // The old tag does tell the pages apart: it differs from that of the branded page, so the page
  // is sent in full.
  EXPECT_EQ(get(branded, "/", {{http::field::if_none_match, header(old, "ETag")}}).status, 200u);
  const auto ranged =
      get(branded, "/", {{http::field::range, "bytes=0-4"}, {http::field::if_range, date}});
  EXPECT_EQ(ranged.status, 200u);  // the date names no version: the whole file
  // Other files keep their dates as validators.
  EXPECT_EQ(
      get(branded, "/route.txt",
          {{http::field::if_modified_since, header(get(branded, "/route.txt"), "Last-Modified")}})
          .status,
      304u);
}

// The service has to notice at request time that a file no longer matches what the catalogue
// recorded; otherwise it would send the old gzip variant and the old tag for the new bytes.
TEST_F(DeliveryTest, AFileChangedAfterStartUpLosesItsCatalogueEntry) {
  auto service = start(options({Coding::Gzip}, ValidatorMode::Content));
  // Writes into the served copy, not the source. The new content has 7 bytes instead of 6290, so
  // the change shows in the size even if the clock has not moved on.
  write(copy_, "route.txt", "changed");
  const auto reply = get(service, "/route.txt", {{http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(body(reply), "changed");
  EXPECT_EQ(header(reply, "Content-Encoding"), "<none>");
  const auto tag = header(reply, "ETag");
  // Three colons separate the four numbers of an identity tag, whereas a content tag is plain hex
  // without colons.
  EXPECT_EQ(std::count(tag.begin(), tag.end(), ':'), 3) << tag;  // the file's own identity
}

// Under an immutable prefix a missing file must give 404, not the index page, since a page stored
// in place of a script would break the application. Outside the prefixes the fallback stays. HTML
// is never marked immutable, not even under a prefix.
TEST_F(DeliveryTest, ImmutablePrefixes) {
  // The source has no static folder, so the second prefix shows that the rule depends on the path
  // and not on what exists on disk.
  auto service = start(kAllCodings, {"/assets/", "/static/js/"});
  // The age is one year in seconds: 365 * 24 * 3600 = 31536000.
  const auto kYear = "public, max-age=31536000, immutable";
  const struct {
    std::string_view target;
    unsigned status;
    std::string_view cache_control;
    std::string_view type;
  } cases[] = {
      {"/assets/app.5f3a9c1e.js", 200, kYear, "text/javascript; charset=utf-8"},
      {"/assets/photo.png", 200, kYear, "image/png"},
      {"/x/../assets/photo.png", 200, kYear, "image/png"},
      {"/assets/page.html", 200, "no-cache", "text/html; charset=utf-8"},
      {"/assets/app.0000.js", 404, "<none>", "text/plain; charset=utf-8"},
      {"/assets/", 404, "<none>", "text/plain; charset=utf-8"},
      {"/assets", 404, "<none>", "text/plain; charset=utf-8"},
      {"/static/js/main.js", 404, "<none>", "text/plain; charset=utf-8"},
      {"/static/other.js", 200, "no-cache", "text/html; charset=utf-8"},  // outside: the index
      {"/assetsx/a.js", 200, "no-cache", "text/html; charset=utf-8"},
      {"/assets/../missing.js", 200, "no-cache", "text/html; charset=utf-8"},
      {"/route.txt", 200, "<none>", "text/plain; charset=utf-8"},
      {"/", 200, "no-cache", "text/html; charset=utf-8"},
  };
  // Prefixes are compared after dot segments are resolved: /x/../assets/photo.png counts as being
  // under /assets/, while /assets/../missing.js does not and gets the index.
  for (const auto& c : cases) {
    for (const auto accept : {"", "br"}) {
      const auto reply = get(service, c.target, {{http::field::accept_encoding, accept}});
      EXPECT_EQ(reply.status, c.status) << c.target;
      EXPECT_EQ(header(reply, "Cache-Control"), c.cache_control) << c.target;
      EXPECT_EQ(header(reply, "Content-Type"), c.type) << c.target;
    }
  }
  const auto cached = get(service, "/assets/app.5f3a9c1e.js");
  EXPECT_EQ(get(service, "/assets/app.5f3a9c1e.js",
                {{http::field::if_none_match, header(cached, "ETag")}})
                .status,
            304u);
  EXPECT_EQ(body(get(service, "/assets/missing.js")), "Not Found");
}

// A shared cache keeps whatever carries a year of freshness: only answers that carry the file or
// confirm a cached copy may say so, not a failed precondition or an unsatisfiable range.
TEST_F(DeliveryTest, OnlyAnswersThatCarryTheFileAreFreshForAYear) {
  const auto kYear = "public, max-age=31536000, immutable";
  // HTML asks for revalidation on every answer, under a prefix too.
  const struct {
    std::string_view target;
    bool varies;
    std::string_view carried, failed;  // Cache-Control when the answer carries the file, and not
  } files[] = {
      {"/assets/app.5f3a9c1e.js", true, kYear, "<none>"},
      {"/assets/photo.png", false, kYear, "<none>"},
      {"/assets/page.html", true, "no-cache", "no-cache"},
  };
  // The same table runs without and with the start-up index, so both ways of finding a file must
  // give the same statuses and headers.
  for (const bool indexed : {false, true}) {
    auto service = start(kAllCodings, {"/assets/"}, indexed);
    for (const auto& file : files) {
      for (const auto accept : {"", "br"}) {
        // The tag is fetched with the same Accept-Encoding that the rows use, so If-None-Match
        // names the form that would be sent and yields 304.
        const auto etag =
            header(get(service, file.target, {{http::field::accept_encoding, accept}}), "ETag");
        const struct {
          Fields fields;
          unsigned status;
          std::string_view cache_control;
        } cases[] = {
            {{}, 200, file.carried},
            {{{http::field::range, "bytes=0-9"}}, 206, file.carried},
            {{{http::field::if_none_match, etag}}, 304, file.carried},
            {{{http::field::if_match, "\"other\""}}, 412, file.failed},
            {{{http::field::if_unmodified_since, "Thu, 01 Jan 1970 00:00:00 GMT"}},
             412,
             file.failed},
            // Unsatisfiable, it says nothing of the file but its length.
            {{{http::field::range, "bytes=99999-"}}, 416, "<none>"},
        };
        // Takes a copy of the row because the table is const and the loop adds the Accept-Encoding
        // field to it.
        for (auto c : cases) {
          c.fields.emplace_back(http::field::accept_encoding, accept);
          const auto reply = get(service, file.target, c.fields);
          const auto shown =
              fmt::format("{} {} indexed={} accept={}", file.target, c.status, indexed, accept);
          EXPECT_EQ(reply.status, c.status) << shown;
          EXPECT_EQ(header(reply, "Cache-Control"), c.cache_control) << shown;
          // The rest of what the file's fields say stays: its validator, and Vary.
          EXPECT_EQ(header(reply, "ETag") != "<none>", c.status != 416) << shown;
          // The photo has no variants, so it carries no Vary on any of these answers; the other
          // two files carry it even on 412 and 416.
          EXPECT_EQ(header(reply, "Vary") != "<none>", file.varies) << shown;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tvcr::spa
