#include "forward/response_parser.hpp"

#include <boost/beast/http/error.hpp>

namespace tvcr::forward {

namespace http = boost::beast::http;

ResponseParser::ResponseParser(Listener& listener, Scratch& scratch, std::size_t head_limit,
                               bool bodiless)
    : listener_(listener), scratch_(scratch), head_limit_(head_limit) {
  header_limit(static_cast<std::uint32_t>(head_limit));
  body_limit(boost::none);
  eager(true);
  if (bodiless) skip(true);
  scratch_.fields.clear();
  scratch_.folded.clear();
  scratch_.folds.clear();
}

std::size_t ResponseParser::put(boost::asio::const_buffer bytes, boost::beast::error_code& ec) {
  input_begin_ = static_cast<const char*>(bytes.data());
  input_end_ = input_begin_ + bytes.size();
  return basic_parser::put(bytes, ec);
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

// Beast has the whole head in the bytes given before it reports any field, so the views stay
// valid until the head is handed up.
void ResponseParser::on_field_impl(http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
  if (is_header_done()) return;  // a trailer of a chunked body: not relayed
  const std::string_view n(name.data(), name.size());
  const std::string_view v(value.data(), value.size());
  count(n.size() + std::string_view(": \r\n").size() + v.size(), ec);
  if (ec) return;
  if (v.empty() || (v.data() >= input_begin_ && v.data() + v.size() <= input_end_)) {
    scratch_.fields.push_back({n, v});
    return;
  }
  // Rare: a value folded over lines. Its place is filled in once the head is whole, since the
  // text that keeps it may move as it grows.
  scratch_.folds.push_back({scratch_.fields.size(), scratch_.folded.size(), v.size()});
  scratch_.folded.append(v);
  scratch_.fields.push_back({n, {}});
}

void ResponseParser::on_header_impl(boost::beast::error_code& ec) {
  count(std::string_view("\r\n").size(), ec);
  if (ec || status_ < 200) return;  // an interim answer: the final one follows
  for (const Scratch::Fold& fold : scratch_.folds) {
    scratch_.fields[fold.field].value =
        std::string_view(scratch_.folded).substr(fold.offset, fold.size);
  }
  if (!listener_.on_head(UpstreamHead{.status = status_, .fields = scratch_.fields})) {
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
