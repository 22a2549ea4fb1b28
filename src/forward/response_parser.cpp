#include "forward/response_parser.hpp"

#include <algorithm>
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
  scratch_.kept.clear();
  scratch_.kept_fields.clear();
}

std::size_t ResponseParser::put(boost::asio::const_buffer bytes, boost::beast::error_code& ec) {
  input_begin_ = static_cast<const char*>(bytes.data());
  input_end_ = input_begin_ + bytes.size();
  const std::size_t used = basic_parser::put(bytes, ec);
  // Beast waits for a whole head only once it has seen part of one: a first put that holds the
  // status line and some of the fields reports those fields and moves past them.
  if (!is_header_done() && used > 0) keep_fields_so_far();
  return used;
}

void ResponseParser::keep(std::size_t field) {
  HeadField& f = scratch_.fields[field];
  scratch_.kept_fields.push_back({field, scratch_.kept.size()});
  scratch_.kept.append(f.name).append(f.value);
}

void ResponseParser::keep_fields_so_far() {
  // Folded values among the new fields were kept as they came, after every entry of an earlier
  // pass (each of those is for a field before fields_kept_).
  auto& kept = scratch_.kept_fields;
  const auto folds_end = static_cast<std::ptrdiff_t>(kept.size());
  auto fold = std::lower_bound(kept.begin(), kept.end(), fields_kept_,
                               [](const Scratch::Kept& k, std::size_t i) { return k.field < i; }) -
              kept.begin();
  for (std::size_t i = fields_kept_; i < scratch_.fields.size(); ++i) {
    if (fold < folds_end && kept[static_cast<std::size_t>(fold)].field == i) {
      ++fold;
      continue;
    }
    keep(i);
  }
  fields_kept_ = scratch_.fields.size();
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

// A field's views point into the bytes of this put; put keeps them if the head is not yet whole
// when it returns.
void ResponseParser::on_field_impl(http::field, boost::beast::string_view name,
                                   boost::beast::string_view value, boost::beast::error_code& ec) {
  if (is_header_done()) return;  // a trailer of a chunked body: not relayed
  const std::string_view n(name.data(), name.size());
  const std::string_view v(value.data(), value.size());
  count(n.size() + std::string_view(": \r\n").size() + v.size(), ec);
  if (ec) return;
  scratch_.fields.push_back({n, v});
  if (!v.empty() && (v.data() < input_begin_ || v.data() + v.size() > input_end_)) {
    // Rare: a value folded over lines, in Beast's buffer that the next fold reuses. Its place is
    // filled in once the head is whole, since the text that keeps it may move as it grows.
    keep(scratch_.fields.size() - 1);
  }
}

void ResponseParser::on_header_impl(boost::beast::error_code& ec) {
  count(std::string_view("\r\n").size(), ec);
  if (ec || status_ < 200) return;  // an interim answer: the final one follows
  const std::string_view kept = scratch_.kept;
  for (const Scratch::Kept& k : scratch_.kept_fields) {
    HeadField& f = scratch_.fields[k.field];
    f = {kept.substr(k.offset, f.name.size()),
         kept.substr(k.offset + f.name.size(), f.value.size())};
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
