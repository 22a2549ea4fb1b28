#pragma once
// Conditional requests: If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range, judged against the file's entity tag and modification time.
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <string_view>

namespace tvcr::spa {

enum class TagComparison { Strong, Weak };

// Whether one field line of If-Match or If-None-Match is "*" or lists a tag equal to `etag`
// (quoted, strong). Elements that are not entity tags match nothing.
bool tag_list_matches(std::string_view list, std::string_view etag, TagComparison how);

enum class Precondition { Pass, Failed, NotModified };

struct Validators {
  std::string_view etag;  // quoted, strong
  std::int64_t mtime_seconds = 0;
  // False when two versions may share a modification time: a date then never shows that the
  // client holds these bytes (no 304 from If-Modified-Since, no range after a dated If-Range).
  bool dates_validate = true;
};

Precondition evaluate_preconditions(const boost::beast::http::request_header<>& request,
                                    const Validators& file);

// False when an If-Range header names another version of the file, so that the Range header
// must be ignored and the whole file served.
bool if_range_holds(const boost::beast::http::request_header<>& request, const Validators& file);

}  // namespace tvcr::spa
