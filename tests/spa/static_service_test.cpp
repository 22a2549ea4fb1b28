/*
 * Asks StaticService for files of a small tree in a temporary directory and compares status,
 * rendered header lines and body bytes with tables of expected answers. The fixture's get() makes
 * a service without an index for each request; tests that need one service over many requests, an
 * index or a replaced open function build their own. The later tests count descriptors, take them
 * away or make opens fail, to tell a path that names no file from one that cannot be opened now.
 * The descriptor limit is process-wide, so replies are collected while it is down and judged after
 * it is back.
 */
#include "spa/static_service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "reply_text.hpp"
#include "spa/static_index.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

using Fields = std::vector<std::pair<http::field, std::string_view>>;

// This text tells an answer that fell back to the index from other files, and its 38 bytes serve
// below as a size bound and in a range.
constexpr std::string_view kIndex = "<!doctype html><title>console</title>\n";

// Builds a new tree for each test. Names differ in case, extension and visibility because type,
// disposition and refusal depend on the name. Of the two links, one leads out of the tree and one
// to a file inside it.
class StaticServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "spa-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    write("index.html", kIndex);
    // The three escaped bytes are one UTF-8 character, so the file is 20 bytes long, and a wrong
    // length or a conversion would show in the body.
    write("app.js", "console.log('\xe2\x9c\x93');\n");
    write("Style.CSS", "body{}\n");
    write("blob.xyz123", "\x01\x02");
    write("hundred.txt", std::string(100, 'h'));
    write(".env", "SECRET=1\n");
    fs::create_directories(root_ / "docs");
    write("docs/guide.html", "<p>guide</p>");
    write("docs/Old.HTM", "<p>old</p>");
    fs::create_symlink("/etc/hostname", root_ / "escape");
    fs::create_symlink("docs/guide.html", root_ / "inside.html");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& relative, std::string_view content) {
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }

  StaticService service() const {
    return StaticService(root_.string(), (root_ / "index.html").string());
  }
  // /docs/ is also the immutable prefix of the services that use this index; the two have to
  // agree.
  IndexSource source() const {
    return {.root = root_.string(),
            .index_file = (root_ / "index.html").string(),
            .catalogue = {},
            .immutable = {"/docs/"}};
  }

  Reply get(std::string_view target, const Fields& fields = {},
            http::verb method = http::verb::get) {
    // The service is destroyed when this returns, so the reply has to own the file it refers to:
    // callers read the body only afterwards.
    auto svc = service();
    return answer(svc, target, fields, method);
  }

  std::string etag_of(std::string_view target) { return header(get(target), "ETag"); }

  fs::path root_;
};

TEST_F(StaticServiceTest, RootAndDeepLinksServeTheIndex) {
  // A directory, a path climbing above the root, a link out of the tree and an encoded zero byte
  // all count as paths that name no file and get the index with 200, not an error. The disposition
  // then names index.html, not the path asked for.
  for (const auto target :
       {"/", "/settings/users/7", "/index.html", "/docs", "/docs/", "/../../etc/passwd",
        "/missing.js", "/escape", "/a%00b", "/index.html%00.png"}) {
    const auto reply = get(target);
    EXPECT_EQ(reply.status, 200u) << target;
    EXPECT_EQ(body(reply), kIndex) << target;
    EXPECT_EQ(header(reply, "Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(header(reply, "Content-Disposition"), "inline; filename=\"index.html\"") << target;
    EXPECT_EQ(reply.content_length(), kIndex.size()) << target;
    EXPECT_EQ(header(reply, "Cache-Control"), "no-cache") << target;
  }
}

TEST_F(StaticServiceTest, AssetsCarryTypeDispositionAndValidators) {
  // The type follows the extension without regard to case, and an unknown extension gives a
  // generic type and a download. A query is no part of the path. inside.html sends the content of
  // docs/guide.html under the link's own name.
  const struct {
    std::string_view target;
    std::string_view type;
    std::string_view disposition;
    std::string_view content;
    std::string_view cache_control;
  } cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "inline; filename=\"app.js\"",
       "console.log('\xe2\x9c\x93');\n", "<none>"},
      {"/Style.CSS", "text/css; charset=utf-8", "inline; filename=\"Style.CSS\"", "body{}\n",
       "<none>"},
      {"/blob.xyz123", "application/octet-stream", "attachment; filename=\"blob.xyz123\"",
       "\x01\x02", "<none>"},
      {"/docs/guide.html?v=3", "text/html; charset=utf-8", "inline; filename=\"guide.html\"",
       "<p>guide</p>", "no-cache"},
      {"/docs/Old.HTM", "text/html; charset=utf-8", "inline; filename=\"Old.HTM\"", "<p>old</p>",
       "no-cache"},
      {"/inside.html", "text/html; charset=utf-8", "inline; filename=\"inside.html\"",
       "<p>guide</p>", "no-cache"},
  };
  for (const auto& c : cases) {
    const auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200u) << c.target;
    EXPECT_EQ(header(reply, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(header(reply, "Content-Disposition"), c.disposition) << c.target;
    EXPECT_EQ(header(reply, "Accept-Ranges"), "bytes") << c.target;
    EXPECT_EQ(header(reply, "Cache-Control"), c.cache_control) << c.target;
    EXPECT_EQ(body(reply), c.content) << c.target;
  }

  // The tag is made of inode, size, and the seconds and nanoseconds of the modification time, in
  // hex without padding: the 20 bytes of app.js show as 14 in the second place.
  struct stat meta {};
  ASSERT_EQ(::stat((root_ / "app.js").c_str(), &meta), 0);
  const auto reply = get("/app.js");
  EXPECT_EQ(header(reply, "ETag"), fmt::format("\"{:x}:{:x}:{:x}:{:x}\"", meta.st_ino, meta.st_size,
                                               meta.st_mtim.tv_sec, meta.st_mtim.tv_nsec));
  EXPECT_NE(header(reply, "Last-Modified"), "<none>");
}

// HTML names the other assets, so every answer about it (also a cheap 304) makes the browser
// ask again before reuse; other files keep the browser's own heuristics.
TEST_F(StaticServiceTest, HtmlAnswersAskForRevalidation) {
  const struct {
    std::string_view target;
    std::string_view cache_control;
  } targets[] = {
      {"/", "no-cache"},
      {"/deep/link", "no-cache"},
      {"/docs/guide.html", "no-cache"},
      {"/docs/Old.HTM", "no-cache"},
      {"/hundred.txt", "<none>"},
      {"/app.js", "<none>"},
  };
  for (const auto& t : targets) {
    // Fields holds views, so the tag needs a named string that outlives the requests built from
    // it.
    const auto etag = etag_of(t.target);
    const struct {
      Fields fields;
      unsigned status;
    } requests[] = {
        {{}, 200},
        {{{http::field::range, "bytes=1-2"}}, 206},
        {{{http::field::if_none_match, etag}}, 304},
        {{{http::field::if_match, "\"other\""}}, 412},
    };
    for (const auto& r : requests) {
      const auto reply = get(t.target, r.fields);
      EXPECT_EQ(reply.status, r.status) << t.target;
      EXPECT_EQ(header(reply, "Cache-Control"), t.cache_control) << t.target << " " << r.status;
    }
  }
  // A refused method is answered for the method alone, so even the path of an HTML page gets no
  // Cache-Control.
  EXPECT_EQ(header(get("/", {}, http::verb::post), "Cache-Control"), "<none>");
}

TEST_F(StaticServiceTest, RefusalsAnswerWithPlainText) {
  // The method is checked before the path: POST to /%FF/.env gets 405 although GET /%FF gets 400.
  // The path is judged after decoding, so %2F counts as a slash inside a segment.
  const struct {
    http::verb method;
    std::string_view target;
    unsigned status;
    std::string_view text;
  } cases[] = {
      {http::verb::post, "/", 405, "Request did not meet this resource's requirements."},
      {http::verb::put, "/index.html", 405, "Request did not meet this resource's requirements."},
      {http::verb::delete_, "/x", 405, "Request did not meet this resource's requirements."},
      {http::verb::options, "*", 405, "Request did not meet this resource's requirements."},
      {http::verb::post, "/%FF/.env", 405, "Request did not meet this resource's requirements."},
      {http::verb::get, "/.env", 400, "segment started with invalid character: ('.')"},
      {http::verb::head, "/a%2Fb", 400, "segment contained invalid character ('/')"},
      {http::verb::get, "/%FF", 400, "path is not a valid UTF-8 string after percent-decoding"},
  };
  for (const auto& c : cases) {
    const auto reply = get(c.target, {}, c.method);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_EQ(reply.text_body, c.text) << c.target;
    EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(header(reply, "Allow"), c.status == 405 ? "GET, HEAD" : "<none>") << c.target;
    EXPECT_FALSE(reply.has_file());
  }
}

TEST_F(StaticServiceTest, HeadGetsTheHeadersOfGet) {
  const auto got = get("/hundred.txt");
  const auto head = get("/hundred.txt", {}, http::verb::head);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.fields, got.fields);
  EXPECT_EQ(head.content_length(), 100u);
}

TEST_F(StaticServiceTest, BrokenIndexAnswersWithTheSystemText) {
  fs::remove(root_ / "index.html");
  auto reply = get("/deep/link");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(reply.text_body, "No such file or directory (os error 2)");
  EXPECT_EQ(header(reply, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/").status, 404u);
  EXPECT_EQ(get("/app.js").status, 200u);

  // A directory at the index path opens no page either, but the error becomes 500, unlike the 404
  // when nothing is there and the 403 when permission is missing.
  fs::create_directory(root_ / "index.html");
  reply = get("/deep/link");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.text_body, "Is a directory (os error 21)");
  fs::remove(root_ / "index.html");

  // The superuser is not held back by permission bits, so this part would fail when run as root.
  if (::geteuid() != 0) {
    write("index.html", kIndex);
    fs::permissions(root_ / "index.html", fs::perms::none);
    reply = get("/deep/link");
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.text_body, "Permission denied (os error 13)");
  }
}

TEST_F(StaticServiceTest, MissingRootFallsBackToTheIndexPath) {
  const auto index = (root_ / "index.html").string();
  // The index path is given on its own and lies outside the missing root, so it can still be
  // opened. app.js exists next to it but not below gone, and is therefore a miss.
  StaticService svc((root_ / "gone").string(), index);
  RequestHead request;
  request.method(http::verb::get);
  request.target("/app.js");
  Reply reply;
  svc.handle(request, reply);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(body(reply), kIndex);
}

TEST_F(StaticServiceTest, Preconditions) {
  const auto etag = etag_of("/hundred.txt");
  // If-None-Match compares weakly and If-Match strongly, so this same tag gives 304 in the one and
  // 412 in the other.
  const auto weak = "W/" + etag;
  const auto listed = "\"other\", " + etag;
  const struct {
    Fields fields;
    unsigned status;
  } cases[] = {
      {{{http::field::if_none_match, etag}}, 304},
      {{{http::field::if_none_match, weak}}, 304},
      {{{http::field::if_none_match, listed}}, 304},
      {{{http::field::if_none_match, "*"}}, 304},
      {{{http::field::if_none_match, "\"other\""}}, 200},
      {{{http::field::if_match, "\"other\""}}, 412},
      {{{http::field::if_match, weak}}, 412},
      {{{http::field::if_match, etag}}, 200},
      {{{http::field::if_match, "*"}}, 200},
      {{{http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {{{http::field::if_modified_since, "Thu, 01 Jan 1970 00:00:00 GMT"}}, 200},
      {{{http::field::if_modified_since, "not a date"}}, 200},
      // If-None-Match present: If-Modified-Since is not looked at.
      {{{http::field::if_none_match, "\"other\""},
        {http::field::if_modified_since, "Fri, 01 Jan 2100 00:00:00 GMT"}},
       200},
      {{{http::field::if_unmodified_since, "Thu, 01 Jan 1970 00:00:00 GMT"}}, 412},
      {{{http::field::if_unmodified_since, "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
      // A failed precondition wins over not-modified.
      {{{http::field::if_match, "\"other\""}, {http::field::if_none_match, etag}}, 412},
  };
  for (const auto& c : cases) {
    const auto reply = get("/hundred.txt", c.fields);
    EXPECT_EQ(reply.status, c.status) << c.fields.begin()->second;
    // The tag is sent with 304 and 412 as well, so a client learns the current one from either.
    EXPECT_EQ(header(reply, "ETag"), etag);
    if (c.status != 200) {
      EXPECT_FALSE(reply.has_file());
      EXPECT_EQ(reply.text_body, "");
    }
  }
  // 304 states no length at all, whereas 412 states a body of zero bytes.
  EXPECT_EQ(get("/hundred.txt", {{http::field::if_none_match, etag}}).content_length(),
            std::nullopt);
  EXPECT_EQ(get("/hundred.txt", {{http::field::if_match, "\"x\""}}).content_length(), 0u);
}

TEST_F(StaticServiceTest, Ranges) {
  const auto etag = etag_of("/hundred.txt");
  // Offsets count from the start of the file: -10 of 100 starts at 90, and 90-1000 is cut off at
  // 99, which also leaves 10 bytes. Of several ranges the first alone is served. A start past the
  // end, a reversed range, another unit and an empty set all give 416.
  const struct {
    std::string_view target;
    std::string_view range;
    unsigned status;
    std::string_view content_range;
    std::uint64_t offset, length;
  } cases[] = {
      {"/hundred.txt", "bytes=0-9", 206, "bytes 0-9/100", 0, 10},
      {"/hundred.txt", "bytes=-10", 206, "bytes 90-99/100", 90, 10},
      {"/hundred.txt", "bytes=95-", 206, "bytes 95-99/100", 95, 5},
      {"/hundred.txt", "bytes=90-1000", 206, "bytes 90-99/100", 90, 10},
      {"/hundred.txt", "bytes=10-19, 0-4", 206, "bytes 10-19/100", 10, 10},
      // A range set that covers the whole file is a 200 that still says what it served.
      {"/hundred.txt", "bytes=0-", 200, "bytes 0-99/100", 0, 100},
      {"/hundred.txt", "bytes=0-5000", 200, "bytes 0-99/100", 0, 100},
      {"/hundred.txt", "bytes=-500", 200, "bytes 0-99/100", 0, 100},
      {"/hundred.txt", "bytes=-100", 200, "bytes 0-99/100", 0, 100},
      {"/hundred.txt", "bytes=5000-", 416, "bytes */100", 0, 0},
      {"/hundred.txt", "bytes=9-5", 416, "bytes */100", 0, 0},
      {"/hundred.txt", "items=0-5", 416, "bytes */100", 0, 0},
      {"/hundred.txt", "bytes=", 416, "bytes */100", 0, 0},
  };
  for (const auto& c : cases) {
    // A served range must not be compressed by a later stage, whatever its status.
    const auto encoded =
        get(c.target, {{http::field::range, c.range}, {http::field::accept_encoding, "gzip"}});
    EXPECT_EQ(header(encoded, "Content-Encoding"), c.status == 416 ? "<none>" : "identity")
        << c.range;
    EXPECT_EQ(header(encoded, "Content-Range"), c.content_range) << c.range;

    const auto reply = get(c.target, {{http::field::range, c.range}});
    EXPECT_EQ(reply.status, c.status) << c.range;
    EXPECT_EQ(header(reply, "Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(header(reply, "Content-Encoding"), "<none>") << c.range;
    if (c.status == 416) {
      EXPECT_FALSE(reply.has_file()) << c.range;
      EXPECT_EQ(reply.content_length(), 0u) << c.range;
      continue;
    }
    EXPECT_EQ(reply.offset, c.offset) << c.range;
    EXPECT_EQ(reply.length, c.length) << c.range;
    EXPECT_EQ(reply.content_length(), c.length) << c.range;
  }
  // The range applies to the index served as fallback too: the last 5 of its 38 bytes are 33-37.
  const auto partial_index = get("/deep/link", {{http::field::range, "bytes=-5"}});
  EXPECT_EQ(partial_index.status, 206u);
  EXPECT_EQ(header(partial_index, "Content-Range"),
            fmt::format("bytes {}-{}/{}", kIndex.size() - 5, kIndex.size() - 1, kIndex.size()));
  EXPECT_EQ(body(partial_index), kIndex.substr(kIndex.size() - 5));

  auto reply = get("/hundred.txt",
                   {{http::field::range, "bytes=1-2"}, {http::field::accept_encoding, "gzip"}});
  EXPECT_EQ(reply.status, 206u);
  EXPECT_EQ(header(reply, "Content-Encoding"), "identity");

  // A byte outside ASCII makes the header value itself unacceptable and gives 400, unlike readable
  // but unusable text such as items=0-5, which gives 416.
  reply = get("/hundred.txt", {{http::field::range, "bytes=\x80-1"}});
  EXPECT_EQ(reply.status, 400u);
  EXPECT_EQ(reply.text_body, "");

  // The Range verdict comes before the preconditions.
  reply = get("/hundred.txt",
              {{http::field::range, "bytes=500-"}, {http::field::if_match, "\"other\""}});
  EXPECT_EQ(reply.status, 416u);
  reply =
      get("/hundred.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_none_match, etag}});
  // A range that can be served does not settle the answer: the matching tag still turns it into
  // 304.
  EXPECT_EQ(reply.status, 304u);

  // A stale If-Range gets the whole current file instead of a piece of it.
  reply = get("/hundred.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_range, etag}});
  EXPECT_EQ(reply.status, 206u);
  reply =
      get("/hundred.txt", {{http::field::range, "bytes=0-1"}, {http::field::if_range, "\"old\""}});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.length, 100u);
  // The range is ignored here, not widened, so Content-Range is missing, unlike in the 200 for
  // bytes=0-.
  EXPECT_EQ(header(reply, "Content-Range"), "<none>");
}

// The iterator's own descriptor is counted too, but in both counts, so comparing them stays right.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

TEST_F(StaticServiceTest, NoDescriptorOutlivesItsReply) {
  const auto before = open_descriptors();
  {
    auto svc = service();
    // One reply takes all the answers, so handle() must release the previous answer's file each
    // time. Twenty rounds make even a single descriptor lost per request add up.
    Reply reply;
    for (int round = 0; round < 20; ++round) {
      for (const auto target :
           {"/app.js", "/deep/link", "/docs", "/.env", "/escape", "/hundred.txt"}) {
        // Besides the plain request, the three others end with 416, 412 and 400 for a file such as
        // hundred.txt, ways out on which an opened file could be left behind.
        for (const auto& fields : {Fields{}, Fields{{http::field::range, "bytes=999-"}},
                                   Fields{{http::field::if_match, "\"x\""}},
                                   Fields{{http::field::range, "bytes=\x80"}}}) {
          RequestHead request;
          request.method(http::verb::get);
          request.target(target);
          for (const auto& [name, value] : fields) request.insert(name, value);
          svc.handle(request, reply);
        }
      }
    }
  }
  EXPECT_EQ(open_descriptors(), before);
}

// Lowers the process's descriptor limit to none for its scope: every open fails as it does on a
// server whose connections hold all its descriptors.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit none = saved_;
    // Descriptors already open keep working; only new ones are refused. The hard limit stays,
    // which is what lets the destructor raise the soft one again.
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoDescriptorLeft() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy's destructor would lift the limit while the original still counts on it.
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

 private:
  rlimit saved_{};
};

// Every known file, the index file included, is opened per request.
constexpr IndexLimits kKeptNowhere{
    .open_files = 0, .memory_file = 0, .memory_bytes = 0, .rendered_bytes = 0};

void expect_unavailable(const Reply& reply) {
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(header(reply, "Retry-After"), "1");
  EXPECT_EQ(reply.text_body, "Service Unavailable");
  EXPECT_FALSE(reply.has_file());
}

// Out of descriptors, an open says nothing of whether the file is there: a file that exists must
// not be answered with the index (a browser would run the page as a script), nor a route with a
// 404. Only what the index holds in memory can still be answered.
TEST_F(StaticServiceTest, OutOfDescriptorsWhatMustBeOpenedIsUnavailableForAMoment) {
  // Each index is built before the limit falls, since walking the tree needs descriptors of its
  // own.
  const auto indexed = [&](const IndexLimits& limits) {
    return std::make_shared<const StaticIndex>(StaticIndex::build(source(), limits));
  };
  // In memory: files up to the index file's size (app.js, not hundred.txt).
  const IndexLimits small_in_memory{
      .open_files = 0, .memory_file = kIndex.size(), .memory_bytes = 1 << 20};
  // file_kept and index_kept say whether hundred.txt and index.html are held in memory. With a
  // bound of 38 bytes per file the index page fits and hundred.txt does not, which is the one case
  // where the two differ.
  const struct {
    const char* name;
    std::shared_ptr<const StaticIndex> index;
    bool file_kept, index_kept;
  } cases[] = {
      {"looked up on disk", nullptr, false, false},
      {"index that opens every file", indexed(kKeptNowhere), false, false},
      {"index that keeps small files", indexed(small_in_memory), false, true},
      {"index that keeps every file", indexed({}), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StaticService svc(root_.string(), (root_ / "index.html").string(), {{}, {"/docs/"}}, c.index);
    // Declared outside the block: the replies are filled under the limit but read after it, when
    // checks can use files again.
    Reply file, route, gone;
    {
      const NoDescriptorLeft limit;
      file = answer(svc, "/hundred.txt", Fields{});
      route = answer(svc, "/deep/link", Fields{});
      gone = answer(svc, "/docs/gone.html", Fields{});
    }
    if (c.file_kept) {
      EXPECT_EQ(body(file), std::string(100, 'h'));
    } else {
      expect_unavailable(file);
    }
    // Without an index the disk cannot say now whether the route names a file.
    if (c.index && c.index_kept) {
      EXPECT_EQ(body(route), kIndex);
    } else {
      expect_unavailable(route);
    }
    // A complete index knows the path names no file.
    if (c.index) {
      EXPECT_EQ(gone.status, 404u);
    } else {
      expect_unavailable(gone);
    }
  }
}

template <int Error>
Expected<OpenedFile, int> failing_open(const RootDir&, const std::string&) {
  return Unexpected{Error};
}

// The reason an open failed decides what it means: one that may pass leaves open whether the
// file is there (503, try again soon); one that says the path names no file is a miss, answered
// with the index, or with a 404 under an immutable prefix.
TEST_F(StaticServiceTest, AFailedOpenIsAMissOnlyWhenThePathNamesNoFile) {
  // may_pass marks errors that leave the file's existence open. EACCES counts as a miss here,
  // whereas on the index file itself, in BrokenIndexAnswersWithTheSystemText, it shows as 403.
  const struct {
    const char* name;
    OpenBelowRoot open;
    bool may_pass;
  } opens[] = {
      {"EMFILE", failing_open<EMFILE>, true},  {"ENFILE", failing_open<ENFILE>, true},
      {"ENOMEM", failing_open<ENOMEM>, true},  {"EIO", failing_open<EIO>, true},
      {"ENOENT", failing_open<ENOENT>, false}, {"EACCES", failing_open<EACCES>, false},
  };
  // An index that kept app.js in memory would answer without opening it and not reach the replaced
  // function, hence kKeptNowhere.
  const std::shared_ptr<const StaticIndex> indexes[] = {
      nullptr, std::make_shared<const StaticIndex>(StaticIndex::build(source(), kKeptNowhere))};
  for (const auto& index : indexes) {
    for (const auto& o : opens) {
      SCOPED_TRACE(::testing::Message() << o.name << (index ? " with an index" : " on disk"));
      StaticService svc(root_.string(), (root_ / "index.html").string(), {{}, {"/docs/"}}, index,
                        o.open);
      const auto file = answer(svc, "/app.js", Fields{});
      const auto prefixed = answer(svc, "/docs/guide.html", Fields{});
      if (o.may_pass) {
        for (const Reply* reply : {&file, &prefixed}) expect_unavailable(*reply);
      } else {
        EXPECT_EQ(file.status, 200u);
        // The page arrives although the replaced function fails on each call, so the index file is
        // not opened through it.
        EXPECT_EQ(body(file), kIndex);
        EXPECT_EQ(prefixed.status, 404u);
      }
    }
  }
}

TEST_F(StaticServiceTest, ReusedReplyKeepsNothingFromTheLastRequest) {
  auto svc = service();
  RequestHead request;
  request.method(http::verb::get);
  request.target("/hundred.txt");
  request.set(http::field::range, "bytes=1-2");
  Reply reply;
  // This first answer leaves a file, an offset of 1, a length of 2 and a Content-Range in the
  // reply.
  svc.handle(request, reply);
  ASSERT_EQ(reply.status, 206u);
  request.erase(http::field::range);
  request.method(http::verb::post);
  // A 405 has no file or range of its own to overwrite the old ones with, so the reply has to be
  // cleared for it.
  svc.handle(request, reply);
  EXPECT_EQ(reply.status, 405u);
  EXPECT_FALSE(reply.has_file());
  EXPECT_EQ(header(reply, "Content-Range"), "<none>");
  EXPECT_EQ(reply.offset, 0u);
}

}  // namespace
}  // namespace tvcr::spa
