#include "forward/response_parser.hpp"

#include <boost/beast/http/error.hpp>
#include <charconv>

namespace tvcr::forward {

namespace http = boost::beast::http;

ResponseParser::ResponseParser(Listener& listener, std::string& line, std::size_t head_limit,
                               bool bodiless)
    : listener_(listener), line_(line) {
  header_limit(static_cast<std::uint32_t>(head_limit));
  body_limit(boost::none);
  eager(true);
  if (bodiless) skip(true);
}

void ResponseParser::on_request_impl(http::verb, boost::beast::string_view,
                                     boost::beast::string_view, int, boost::beast::error_code& ec) {
  ec = http::error::bad_method;  // never called for a response parser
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
  char digits[3];
  std::to_chars(digits, digits + 3, code);
  line_.assign(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  line_.append(digits, 3);
  line_.push_back(' ');
  line_.append(reason.data(), reason.size());
  line_.append("\r\n");
  line(ec);
}

void ResponseParser::on_field_impl(http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
  line_.assign(name.data(), name.size());
  line_.append(": ");
  line_.append(value.data(), value.size());
  line_.append("\r\n");
  line(ec);
}

void ResponseParser::on_header_impl(boost::beast::error_code& ec) {
  line_.assign("\r\n");
  line(ec);
}

void ResponseParser::line(boost::beast::error_code& ec) {
  if (!listener_.on_head_line(line_)) {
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
  const auto taken = listener_.on_body(std::string_view(data.data(), data.size()));
  if (!taken) {
    stop_ = Stop::Refused;
    ec = http::error::bad_chunk;
    return 0;
  }
  if (*taken < data.size()) {
    // The rest is offered again once the listener has room; Beast keeps its place.
    stop_ = Stop::Paused;
    ec = http::error::need_buffer;
  }
  return *taken;
}

}  // namespace tvcr::forward
