#include "forward/response_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace tvcr::forward {

namespace http = boost::beast::http;

ResponseParser::ResponseParser(AnswerSink& sink, Scratch& scratch, std::size_t head_limit,
                               bool bodiless)
    : sink_(sink), scratch_(scratch), head_limit_(head_limit) {
  header_limit(static_cast<std::uint32_t>(head_limit));
  body_limit(boost::none);
  eager(true);
  if (bodiless) skip(true);
  // Room for ordinary heads stays with the forward; one taken by an outsized head goes back.
  constexpr std::size_t kKeptText = 16 * 1024;
  scratch_.clear_keeping(kKeptText);
}

void ResponseParser::on_request_impl(http::verb, boost::beast::string_view,
                                     boost::beast::string_view, int, boost::beast::error_code& ec) {
  ec = http::error::bad_method;  // never called for a response parser
}

void ResponseParser::count(std::size_t bytes, boost::beast::error_code& ec) {
  head_bytes_ += bytes;
  if (head_bytes_ > head_limit_) ec = http::error::header_limit;
}

void ResponseParser::on_response_impl(int code, boost::beast::string_view reason, int version,
                                      boost::beast::error_code& ec) {
  if (version != 10 && version != 11) {
    stop_ = Stop::BadVersion;
    ec = http::error::bad_version;
    return;
  }
  if (code < 100) {
    ec = http::error::bad_status;  // Beast reads any three digits
    return;
  }
  status_ = static_cast<unsigned>(code);
  count(std::string_view("HTTP/1.1 200 \r\n").size() + reason.size(), ec);
}

// The texts are copied as they come: Beast reports the fields it has found before the head is
// whole once a put holds the status line, and moves past them, so the bytes given may be gone by
// the time the head is; a folded value lives in Beast's own buffer, which the next fold reuses.
void ResponseParser::on_field_impl(http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
  if (is_header_done()) return;  // a trailer of a chunked body: not relayed
  count(name.size() + std::string_view(": \r\n").size() + value.size(), ec);
  if (ec) return;
  scratch_.add({name.data(), name.size()}, {value.data(), value.size()});
}

void ResponseParser::on_header_impl(boost::beast::error_code& ec) {
  count(std::string_view("\r\n").size(), ec);
  if (ec || status_ < 200) return;  // an interim answer: the final one follows
  if (!sink_.on_upstream_head(UpstreamHead{.status = status_, .fields = scratch_.views()})) {
    stop_ = Stop::Refused;
    ec = http::error::bad_field;
  }
}

std::size_t ResponseParser::on_body_impl(boost::beast::string_view data,
                                         boost::beast::error_code& ec) {
  return body(data, ec);
}

std::size_t ResponseParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view data,
                                               boost::beast::error_code& ec) {
  return body(data, ec);
}

std::size_t ResponseParser::body(boost::beast::string_view data, boost::beast::error_code& ec) {
  switch (sink_.on_upstream_body(std::string_view(data.data(), data.size()))) {
    case BodyTake::Taken:
      return data.size();
    case BodyTake::Pause:
      // Offered again once the sink has room; Beast keeps its place.
      stop_ = Stop::Paused;
      ec = http::error::need_buffer;
      return 0;
    case BodyTake::Refuse:
      break;
  }
  stop_ = Stop::Refused;
  ec = http::error::bad_chunk;
  return 0;
}

}  // namespace tvcr::forward
