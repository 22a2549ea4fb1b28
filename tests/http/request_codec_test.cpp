/*
 * Feeds whole requests through a RequestCodec in pieces of different sizes and expects the same
 * verdict, status and body each time. read_all plays the connection: it keeps unconsumed bytes in
 * a pending buffer, reads the head first, then the body, and stops at a failure or at the body's
 * end. The table holds accepted framings and refused ones.
 */
#include "http/request_codec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tvcr::http {
namespace {

using Outcome = RequestCodec::Outcome;

struct Read {
  Outcome end = Outcome::NeedMore;
  unsigned status = 0;
  std::string body;
};

// Offers the bytes `step` at a time, as a socket might deliver them.
Read read_all(std::string_view bytes, std::size_t step, std::size_t room = 7) {
  Read out;
  RequestCodec codec;
  // The bound that the "head too large" case goes over with its 2000-byte field.
  codec.start(1024);
  std::string pending;
  bool in_body = false;
  char into[64];
  for (std::size_t at = 0; at < bytes.size();) {
    pending.append(bytes.substr(at, step));
    at += step;
    for (;;) {
      // With room for 7 bytes, "hello world" needs at least two pieces, 7 and 4. `room` must not
      // exceed the 64 bytes of `into`.
      const auto r = in_body ? codec.read_body(pending.data(), pending.size(), into, room)
                             : codec.read_head(pending.data(), pending.size());
      // Only consumed bytes go; the rest is offered again together with the next piece.
      pending.erase(0, r.used);
      out.body.append(into, in_body ? r.stored : 0);
      if (r.outcome == Outcome::Failed || r.outcome == Outcome::BodyDone) {
        out.end = r.outcome;
        out.status = r.status;
        return out;
      }
      if (r.outcome == Outcome::HeadDone) {
        in_body = true;
        // Goes straight on to the body even if nothing is pending, since a request without a body
        // is done without further bytes.
        continue;
      }
      // Any progress means another try; only a call that neither consumed nor delivered anything
      // waits for more input.
      if (r.outcome == Outcome::Piece || r.used > 0) continue;
      break;
    }
  }
  return out;
}

TEST(RequestCodec, VerdictsAndBodiesDoNotDependOnHowBytesArrive) {
  const std::string big_head = "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n";
  const struct {
    const char* name;
    std::string bytes;
    Outcome end;
    unsigned status;
    std::string body;
  } cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Outcome::BodyDone, 0, ""},
      {"length body", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", Outcome::BodyDone,
       0, "hello world"},
      {"chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       Outcome::BodyDone, 0, "hello world"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       Outcome::Failed, 400, ""},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", Outcome::Failed, 400, ""},
      {"length and chunked",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Outcome::Failed, 400, ""},
      {"coding other than chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       Outcome::Failed, 400, ""},
      {"chunked over HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       Outcome::Failed, 400, ""},
      {"head too large", big_head, Outcome::Failed, 431, ""},
      {"malformed chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Outcome::Failed, 400, ""},
  };
  for (const auto& c : cases) {
    // One byte splits every line end, three bytes cut at shifting places, and 4096 exceeds the
    // longest case, so everything arrives at once.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Read r = read_all(c.bytes, step);
      EXPECT_EQ(r.end, c.end);
      EXPECT_EQ(r.status, c.status);
      // For refused requests this also shows that no body byte was handed out before the failure.
      EXPECT_EQ(r.body, c.body);
    }
  }
}

}  // namespace
}  // namespace tvcr::http
