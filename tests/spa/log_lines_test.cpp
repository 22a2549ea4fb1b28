// The service's debug and trace lines, read back from standard error. A binary of its own,
// since the process-wide logger is installed once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/stderr_capture.hpp"
#include "log/log.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

using tvcr::testing::StderrCapture;

TEST(SpaLogLines, FallbackAndMissingRoot) {
  // mkdtemp replaces the X characters in place, so the unique path is read back from this same
  // string.
  std::string pattern = (fs::temp_directory_path() / "spa-log-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  std::ofstream(root / "index.html") << "index";
  std::ofstream(root / "app.js") << "js";
  // A folder without an index of its own, so that a request for it fails with error 21 and falls
  // back to the page.
  fs::create_directory(root / "docs");

  // Capturing starts before logging is set up and before the services exist, because the
  // constructor of broken already writes a line.
  StderrCapture capture;
  ::setenv("TAL_VESSA_LOG", "tal_vessa_console_runner::spa=trace", 1);
  log::init_logging(true);
  {
    StaticService service(root.string(), (root / "index.html").string());
    // This service handles no request; constructing it gives the error line. The line break in its
    // path must appear escaped, so that one event stays on one line.
    StaticService broken((root / "gone\n").string(), (root / "index.html").string());
    Reply reply;
    RequestHead request;
    request.method(http::verb::get);
    // The first target is found and logs nothing, while the other three log two lines each. The
    // query of the second is missing from its line.
    for (const auto target : {"/app.js", "/settings/7?x=1", "/docs/", "/"}) {
      request.target(target);
      service.handle(request, reply);
      EXPECT_EQ(reply.status, 200u);
    }
  }
  const auto text = capture.text();
  // The folder is removed before the comparison, and only its path is used after that.
  fs::remove_all(root);

  EXPECT_EQ(text,
            "[ERROR] [spa] Specified path is not a directory: \"" + (root / "gone").string() +
                "\\n\"\n"
                "[DEBUG] [spa] error handling /settings/7: No such file or directory (os error 2)\n"
                "[TRACE] [spa] serving default SPA page\n"
                "[DEBUG] [spa] error handling /docs/: Is a directory (os error 21)\n"
                "[TRACE] [spa] serving default SPA page\n"
                "[DEBUG] [spa] error handling /: Is a directory (os error 21)\n"
                "[TRACE] [spa] serving default SPA page\n");
}

}  // namespace
}  // namespace tvcr::spa
