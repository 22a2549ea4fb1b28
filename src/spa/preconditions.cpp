/*
 * Judges the conditional headers of a request against the validators of one file.
 * evaluate_preconditions tests the headers that can refuse the request before those that can
 * answer "not modified"; if_range_holds is a separate question about the Range header. Tags from
 * the request all end up in tags_equal, and dates are compared in whole seconds.
 */
#include "spa/preconditions.hpp"

#include "core/text.hpp"
#include "core/http_date.hpp"

namespace tvcr::spa {
namespace {

namespace http = boost::beast::http;

bool is_weak(std::string_view tag) {
  return tag.substr(0, 2) == "W/";
}
std::string_view opaque(std::string_view tag) {
  return is_weak(tag) ? tag.substr(2) : tag;
}

// Only the request's tag may be weak; `etag` is taken as strong and compared with its quotes.
// W/"a" equals "a" in a weak comparison but not in a strong one.
bool tags_equal(std::string_view tag, std::string_view etag, TagComparison how) {
  if (how == TagComparison::Strong && is_weak(tag)) return false;
  return opaque(tag) == etag;
}

bool any_line_matches(const http::request_header<>& request, http::field name,
                      std::string_view etag, TagComparison how) {
  // The header may be repeated, and a match in one of its lines is enough.
  const auto [begin, end] = request.equal_range(name);
  for (auto it = begin; it != end; ++it) {
    if (tag_list_matches(it->value(), etag, how)) return true;
  }
  return false;
}

bool has(const http::request_header<>& request, http::field name) {
  return request.find(name) != request.end();
}

// Nothing when the header is missing or not a date.
std::optional<std::int64_t> date_of(const http::request_header<>& request, http::field name) {
  const auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return parse_http_date(trim(it->value()));
}

}  // namespace

bool tag_list_matches(std::string_view list, std::string_view etag, TagComparison how) {
  if (trim(list) == "*") return true;
  // Commas may appear inside a quoted tag, so the list is read tag by tag.
  std::size_t i = 0;
  while (i < list.size()) {
    // For W/"a,b", "c" the first tag starts at 0 and closes at 6, comma included; the next search
    // skips the comma and space and starts at 9. An unclosed quote ends the reading.
    const auto start = list.find_first_not_of(" \t,", i);
    if (start == std::string_view::npos) break;
    const auto quote = list.find('"', start);
    if (quote == std::string_view::npos) break;
    const auto close = list.find('"', quote + 1);
    if (close == std::string_view::npos) break;
    const auto prefix = list.substr(start, quote - start);
    // Any other text before the quote spoils that element only; reading goes on after its closing
    // quote.
    if (prefix.empty() || prefix == "W/") {
      const auto tag = list.substr(start, close + 1 - start);
      if (tags_equal(tag, etag, how)) return true;
    }
    i = close + 1;
  }
  return false;
}

Precondition evaluate_preconditions(const http::request_header<>& request, const Validators& file) {
  if (has(request, http::field::if_match) &&
      !any_line_matches(request, http::field::if_match, file.etag, TagComparison::Strong))
    return Precondition::Failed;
  if (const auto since = date_of(request, http::field::if_unmodified_since);
      since && file.mtime_seconds > *since)
    return Precondition::Failed;

  // When this header is present it decides alone: If-Modified-Since is not consulted even if no
  // tag matched, because a date is the coarser test.
  if (has(request, http::field::if_none_match)) {
    return any_line_matches(request, http::field::if_none_match, file.etag, TagComparison::Weak)
               ? Precondition::NotModified
               : Precondition::Pass;
  }
  if (!file.dates_validate) return Precondition::Pass;
  // A missing or unreadable date gives nothing, and the request passes as if it had no condition.
  if (const auto since = date_of(request, http::field::if_modified_since);
      since && file.mtime_seconds <= *since)
    return Precondition::NotModified;
  return Precondition::Pass;
}

bool if_range_holds(const http::request_header<>& request, const Validators& file) {
  const auto it = request.find(http::field::if_range);
  if (it == request.end()) return true;
  const auto value = trim(it->value());
  // A leading quote or W/ tells a tag from a date. A weak tag never holds here, since ranges of
  // two versions joined together need identical bytes.
  if (!value.empty() && (value.front() == '"' || is_weak(value)))
    return tags_equal(value, file.etag, TagComparison::Strong);
  if (!file.dates_validate) return false;
  const auto date = parse_http_date(value);
  // The date must match exactly; a later one does not hold, unlike for If-Modified-Since. Text
  // that is not a date does not hold either.
  return date && *date == file.mtime_seconds;
}

}  // namespace tvcr::spa
