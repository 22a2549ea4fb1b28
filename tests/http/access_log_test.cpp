/*
 * Checks the text that format_access appends for one access record. sample() builds a record with
 * all the fields the line shows, line() renders a record into a string, and FieldRules edits a new
 * sample per case and compares the whole line, so a change to a neighbouring field would show too.
 */
#include "http/access_log.hpp"

#include <gtest/gtest.h>

namespace tvcr::http {
namespace {

std::string line(const AccessRecord& r) {
  fmt::memory_buffer out;
  format_access(out, r);
  return fmt::to_string(out);
}

AccessRecord sample() {
  AccessRecord r;
  // The highest byte comes first in the text: 0x7f000001 is printed as 127.0.0.1.
  r.peer_ipv4 = 0x7f000001;
  r.method = "GET";
  r.target = "/assets/app.js?v=1";
  // Major and minor version as two digits: 11 is printed as HTTP/1.1, 10 as HTTP/1.0.
  r.version = 11;
  r.status = 200;
  r.body_bytes = 1024;
  r.referer = "http://example.com/";
  r.user_agent = "curl/8";
  // Seconds are printed with six decimals, so this becomes 0.000123 and 12.5 becomes 12.500000.
  r.seconds = 0.0001234;
  return r;
}

TEST(AccessLog, Template) {
  EXPECT_EQ(line(sample()),
            "127.0.0.1 \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"http://example.com/\" "
            "\"curl/8\" 0.000123");
}

// An absent value is written as a dash, and one unprintable byte turns the whole value into a
// dash: "a\x7f" does not keep its "a".
TEST(AccessLog, FieldRules) {
  struct Case {
    const char* name;
    void (*edit)(AccessRecord&);
    const char* expected;
  } cases[] = {
      {"no peer", [](AccessRecord& r) { r.peer_ipv4.reset(); },
       "- \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"http://example.com/\" \"curl/8\" "
       "0.000123"},
      {"empty query dropped", [](AccessRecord& r) { r.target = "/a?"; },
       "127.0.0.1 \"GET /a HTTP/1.1\" 200 1024 \"http://example.com/\" \"curl/8\" 0.000123"},
      {"missing headers", [](AccessRecord& r) { r.referer.reset(), r.user_agent.reset(); },
       "127.0.0.1 \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"-\" \"-\" 0.000123"},
      {"not visible ASCII",
       [](AccessRecord& r) { r.referer = "caf\xc3\xa9", r.user_agent = "a\x7f"; },
       "127.0.0.1 \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"-\" \"-\" 0.000123"},
      {"space and tab are visible", [](AccessRecord& r) { r.user_agent = "a b\tc"; },
       "127.0.0.1 \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"http://example.com/\" \"a b\tc\" "
       "0.000123"},
      {"HTTP/1.0 and long times",
       [](AccessRecord& r) { r.version = 10, r.seconds = 12.5, r.body_bytes = 0; },
       "127.0.0.1 \"GET /assets/app.js?v=1 HTTP/1.0\" 200 0 \"http://example.com/\" \"curl/8\" "
       "12.500000"},
      {"high addresses", [](AccessRecord& r) { r.peer_ipv4 = 0xfffefd0a; },
       "255.254.253.10 \"GET /assets/app.js?v=1 HTTP/1.1\" 200 1024 \"http://example.com/\" "
       "\"curl/8\" 0.000123"},
  };
  for (const auto& c : cases) {
    AccessRecord r = sample();
    c.edit(r);
    EXPECT_EQ(line(r), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tvcr::http
