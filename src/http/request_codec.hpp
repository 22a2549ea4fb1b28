#pragma once
// HTTP/1 request framing without a socket: bytes in, a request head and then body pieces out.
// The caller owns the bytes and may hand them over split at any point; what the codec used is
// reported, the rest is to be offered again with more behind it.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <optional>

#include "http/exchange.hpp"

namespace tvcr::http {

class RequestCodec {
 public:
  enum class Outcome : unsigned char {
    NeedMore,  // everything offered that could be used was used; more bytes are needed
    HeadDone,  // the head is complete and its framing sound
    Piece,     // body bytes were stored
    BodyDone,  // the body has ended (also at once, for a request without one)
    Failed,    // the request is malformed; `status` is the answer it deserves
  };
  struct Result {
    Outcome outcome = Outcome::NeedMore;
    std::size_t used = 0;    // bytes of the input consumed
    std::size_t stored = 0;  // body bytes written to the target
    unsigned status = 0;     // with Failed: 400, 413, 431 or 505
  };

  // A fresh parser for the next request; heads larger than `head_limit` fail with 431.
  void start(std::size_t head_limit);
  // No request under way.
  void reset() { parser_.reset(); }
  bool active() const { return parser_.has_value(); }

  // Until HeadDone or Failed.
  Result read_head(const char* data, std::size_t size);
  // After HeadDone: body bytes into `into` (at most `room`).
  Result read_body(const char* data, std::size_t size, char* into, std::size_t room);

  const RequestHead& head() const { return parser_->get(); }
  bool body_done() const { return parser_->is_done(); }
  // The request lets the connection stay open after the answer (version and Connection field).
  bool keep_alive() const { return parser_->get().keep_alive(); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
  unsigned framing_error() const;

  std::optional<Parser> parser_;
};

}  // namespace tvcr::http
