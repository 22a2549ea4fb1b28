#include "forward/response_headers.hpp"

#include <boost/beast/core/string.hpp>

#include "http/header_policy.hpp"

namespace tvcr::forward {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::optional<unsigned> parse_status(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return status;
}

}  // namespace

void ResponseHeadBuilder::commit_pending() {
  if (!has_pending_) return;
  has_pending_ = false;
  if (http::is_relayed(http::field_role(pending_name_)))
    head_.insert(pending_name_, pending_value_);
}

// The shortest status line this builder takes ("HTTP/ 200") leaves less than Beast's 65,533
// bytes for any one name or value.
static_assert(kMaxHeadBytes - std::string_view("HTTP/ 200").size() <= 65533);

ResponseHeadBuilder::Line ResponseHeadBuilder::feed(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    if (line.size() > kMaxHeadBytes) return Line::TooLarge;
    const auto status = parse_status(line);
    if (!status) return Line::Malformed;
    head_ = {};
    has_pending_ = false;
    content_length_.reset();
    head_bytes_ = line.size();
    status_ = *status;
    head_.result(status_);
    return Line::Status;
  }
  if (line.size() > kMaxHeadBytes - head_bytes_) return Line::TooLarge;
  head_bytes_ += line.size();
  if (line == "\r\n" || line == "\n" || line.empty()) {
    commit_pending();
    return Line::End;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!has_pending_) return Line::Malformed;
    pending_value_.push_back(' ');
    pending_value_.append(trim(line));
    return Line::Field;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return Line::Malformed;
  commit_pending();
  pending_name_.assign(line.substr(0, colon));
  pending_value_.assign(trim(line.substr(colon + 1)));
  has_pending_ = true;
  if (boost::beast::iequals(pending_name_, "content-length")) {
    // Two lengths leave the end of the body open to whichever reading suits an attacker.
    if (content_length_ && *content_length_ != pending_value_) return Line::Malformed;
    content_length_ = pending_value_;
  }
  return Line::Field;
}

std::optional<std::string_view> ResponseHeadBuilder::location() const {
  const auto it = head_.find(boost::beast::http::field::location);
  if (it == head_.end()) return std::nullopt;
  return std::string_view(it->value());
}

}  // namespace tvcr::forward
