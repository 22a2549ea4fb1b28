/*
 * Wraps one Beast parser per request and turns its error codes into outcomes. A caller runs start,
 * then read_head until the head is done and its framing checked, then read_body until BodyDone. No
 * input is kept here: each call reports what it consumed, and body bytes go straight into the
 * caller's buffer.
 */
#include "http/request_codec.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "core/text.hpp"

namespace tvcr::http {

namespace bh = boost::beast::http;

namespace {

// Anything that is not a size limit counts as a malformed request.
unsigned status_for_parse_error(boost::system::error_code ec) {
  if (ec == bh::error::header_limit) return 431;
  if (ec == bh::error::body_limit) return 413;
  return 400;
}

}  // namespace

void RequestCodec::start(std::size_t head_limit) {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(head_limit));
  // Beast's default bound on request bodies would otherwise fail large uploads.
  parser_->body_limit(boost::none);
}

RequestCodec::Result RequestCodec::read_head(const char* data, std::size_t size) {
  Result r;
  boost::system::error_code ec;
  r.used = parser_->put(boost::asio::const_buffer(data, size), ec);
  // A head still incomplete is no failure: the result stays NeedMore, and `used` tells how much to
  // drop from the input.
  if (ec == bh::error::need_more || (!ec && !parser_->is_header_done())) return r;
  if (ec) {
    r.outcome = Outcome::Failed;
    r.status = status_for_parse_error(ec);
    return r;
  }
  if (const unsigned status = framing_error(); status != 0) {
    r.outcome = Outcome::Failed;
    r.status = status;
    return r;
  }
  // From here on every put hands over body bytes as soon as they are there.
  parser_->eager(true);
  r.outcome = Outcome::HeadDone;
  return r;
}

RequestCodec::Result RequestCodec::read_body(const char* data, std::size_t size, char* into,
                                             std::size_t room) {
  Result r;
  // Also how the end is reported after a last piece: that call returned Piece, the next one lands
  // here.
  if (parser_->is_done()) {
    r.outcome = Outcome::BodyDone;
    return r;
  }
  auto& body = parser_->get().body();
  body.data = into;
  body.size = room;
  boost::system::error_code ec;
  r.used = parser_->put(boost::asio::const_buffer(data, size), ec);
  // The parser lowers body.size to the room left: 4096 offered and 1000 left means 3096 stored.
  r.stored = room - body.size;
  body.data = nullptr;
  body.size = 0;
  // A full target or spent input only pauses the body; the next call goes on from there.
  if (ec == bh::error::need_buffer || ec == bh::error::need_more) ec = {};
  if (ec) {
    r.outcome = Outcome::Failed;
    r.status = 400;
    return r;
  }
  if (r.stored > 0) {
    r.outcome = Outcome::Piece;
  } else if (parser_->is_done()) {
    r.outcome = Outcome::BodyDone;
  }
  return r;
}

unsigned RequestCodec::framing_error() const {
  const auto& req = parser_->get();
  // Beast gives the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (req.version() != 10 && req.version() != 11) return 505;
  // One unambiguous length, or chunked alone over HTTP/1.1: anything else could be read
  // differently by another hop, and the body would then smuggle a request.
  const auto lengths = req.count(bh::field::content_length);
  if (lengths > 1) return 400;
  // One field can still hold a list such as "5, 5", which the count above sees as one.
  if (lengths == 1 && req[bh::field::content_length].find(',') != boost::string_view::npos) {
    return 400;
  }
  const auto codings = req.count(bh::field::transfer_encoding);
  if (codings > 1) return 400;
  if (codings == 1) {
    const auto te = req[bh::field::transfer_encoding];
    if (req.version() != 11 || lengths != 0) return 400;
    // The whole value is compared, so "gzip, chunked" is refused too.
    if (!boost::beast::iequals(trim({te.data(), te.size()}), "chunked")) return 400;
  }
  return 0;
}

}  // namespace tvcr::http
