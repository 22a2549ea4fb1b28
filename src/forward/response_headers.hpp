#pragma once
// Builds the browser's answer head from the upstream's head lines as libcurl hands them over.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace tvcr::forward {

// The most bytes one upstream head may take, status line and empty line included: the same
// bound as the server's own request heads. A head within it never reaches the 65,533-byte limit
// of a name or value in Beast's fields, which would throw.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

class ResponseHeadBuilder {
 public:
  enum class Line { Status, Field, End, Malformed, TooLarge };

  // Takes one line of the head, line end included. A status line starts a new head (after an
  // interim 1xx answer); the empty line ends it. A line that takes the head beyond
  // kMaxHeadBytes is refused before any of it is stored.
  Line feed(std::string_view line);

  unsigned status() const { return status_; }
  bool interim() const { return status_ >= 100 && status_ < 200; }
  // The head to relay: the status and every header less the framing and Connection lines,
  // each value of a repeated name kept in order.
  http::ResponseHead& head() { return head_; }
  std::optional<std::string_view> location() const;

 private:
  void commit_pending();

  http::ResponseHead head_;
  unsigned status_ = 0;
  std::size_t head_bytes_ = 0;
  std::string pending_name_;
  std::string pending_value_;
  bool has_pending_ = false;
  std::optional<std::string> content_length_;
};

}  // namespace tvcr::forward
