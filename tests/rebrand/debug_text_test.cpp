/*
 * Pins the exact wording of errors, both the readable text and the debug form. debug_quote is
 * tested first, since paths and messages appear quoted in the debug forms. PathError ties a system
 * error to a path and can turn back into a system error that names it. Error sorts system errors
 * into its own kinds and keeps the original only for those it files under Io.
 */
#include "rebrand/debug_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "rebrand/copy_error.hpp"
#include "rebrand/path_error.hpp"

namespace tvcr::rebrand {
namespace {

TEST(DebugQuote, EscapesQuotesBackslashesControlsAndBytesThatAreNotUtf8) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"/tmp/.tmpAbc123", R"("/tmp/.tmpAbc123")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"new\nline\ttab\r\x01\x7f", R"("new\nline\ttab\r\u{1}\u{7f}")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff\xfe/x", R"("bad\xFF\xFE/x")"},
      {"cut\xe2\x82", R"("cut\xE2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

TEST(PathError, TextAndDebugForms) {
  // An error with a number prints as "Os" in debug form, with code, kind and message apart. The
  // readable text joins message and number and then adds the path.
  const PathError os{"/nope/.tmpAbc123", SysError::from_errno(ENOENT)};
  EXPECT_EQ(os.text(), R"(No such file or directory (os error 2) at path "/nope/.tmpAbc123")");
  EXPECT_EQ(os.debug(),
            R"(PathError { path: "/nope/.tmpAbc123", err: Os { code: 2, kind: NotFound, )"
            R"(message: "No such file or directory" } })");

  // An error built from a kind and a text has no number, so the debug form is "Custom" without a
  // code.
  const PathError custom{
      "/tmp", SysError::with_payload(ErrorKind::AlreadyExists, "too many temporary files exist")};
  EXPECT_EQ(custom.text(), R"(too many temporary files exist at path "/tmp")");
  EXPECT_EQ(custom.debug(), R"(PathError { path: "/tmp", err: Custom { kind: AlreadyExists, )"
                            R"(error: "too many temporary files exist" } })");

  // The conversion keeps the kind and moves the path into the message. describe() then puts the
  // kind's name in front.
  const SysError reported = os.into_sys_error();
  EXPECT_EQ(reported.kind(), ErrorKind::NotFound);
  EXPECT_EQ(reported.describe(),
            R"(not found: No such file or directory (os error 2) at path "/nope/.tmpAbc123")");
}

TEST(CopyError, SystemErrorsConvertByNumberOrKind) {
  // Kinds with a counterpart in Error::Kind keep the system's text. The rest, such as ELOOP, EIO
  // or a timeout, become Io with one general message. EPERM and EACCES share a kind but keep their
  // own texts.
  const struct {
    SysError in;
    Error::Kind kind;
    std::string message;
  } cases[] = {
      {SysError::from_errno(EPERM), Error::Kind::PermissionDenied,
       "Operation not permitted (os error 1)"},
      {SysError::from_errno(EACCES), Error::Kind::PermissionDenied,
       "Permission denied (os error 13)"},
      {SysError::from_errno(ENOENT), Error::Kind::NotFound,
       "No such file or directory (os error 2)"},
      {SysError::from_errno(EINTR), Error::Kind::Interrupted,
       "Interrupted system call (os error 4)"},
      {SysError::from_errno(EEXIST), Error::Kind::AlreadyExists, "File exists (os error 17)"},
      {SysError::from_errno(ELOOP), Error::Kind::Io,
       "Io error. Look inside err_kind for more details."},
      {SysError::from_errno(EIO), Error::Kind::Io,
       "Io error. Look inside err_kind for more details."},
      {SysError::with_payload(ErrorKind::NotFound, "gone"), Error::Kind::NotFound, "gone"},
      {SysError::with_payload(ErrorKind::Other, "odd"), Error::Kind::Other, "odd"},
      {SysError::with_payload(ErrorKind::TimedOut, "slow"), Error::Kind::Io,
       "Io error. Look inside err_kind for more details."},
  };
  for (const auto& c : cases) {
    const Error e = Error::from_sys_error(c.in);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
    // The original error is present exactly when the kind is Io, so callers may read it only then.
    EXPECT_EQ(e.io.has_value(), c.kind == Error::Kind::Io) << c.message;
  }
}

TEST(CopyError, DebugFormNamesTheKindAndQuotesTheMessage) {
  // Quotes and backslashes in the message are escaped, so the quoted text stays unambiguous.
  EXPECT_EQ(Error(Error::Kind::InvalidFolder, R"(Path "/srv/a\b" is not a directory!)").debug(),
            R"(Error { kind: InvalidFolder, message: "Path \"/srv/a\\b\" is not a directory!" })");
  // For Io the kind carries the debug form of the original error. The code 40 is the Linux number
  // of ELOOP.
  EXPECT_EQ(Error::from_errno(ELOOP).debug(),
            R"(Error { kind: Io(Os { code: 40, kind: Other, message: "Too many levels of )"
            R"(symbolic links" }), message: "Io error. Look inside err_kind for more details." })");
}

}  // namespace
}  // namespace tvcr::rebrand
