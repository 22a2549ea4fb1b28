#pragma once
// The bytes of an answer waiting for the socket: a few segments that leave in one gathered
// call. Segments point at their owners' memory; borrowed ones (worker scratch) and any
// previously stashed ones are copied into the queue's own stash before the loop runs again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/fatal.hpp"

namespace tvcr::http {

struct Segment {
  const char* data = nullptr;
  std::size_t size = 0;
  bool borrowed = false;  // worker scratch: copied before the loop runs again
  bool is_body = false;   // counted in the access record
};

class WriteQueue {
 public:
  // The most one answer queues at once: head, chunk size line, bytes, line end, final chunk.
  static constexpr std::size_t kMaxSegments = 5;
  enum class Result : std::uint8_t { Done, Blocked, Failed };

  void clear() { count_ = 0; }
  bool empty() const { return count_ == 0; }
  void push(const char* data, std::size_t size, bool borrowed, bool is_body) {
    if (size == 0) return;
    if (count_ == kMaxSegments) fatal("write queue", "more segments than an answer has");
    segments_[count_++] = Segment{data, size, borrowed, is_body};
  }

  // Sends what it can. `more`: further bytes follow at once (they share the packet).
  // Adds the body bytes that left to `body_bytes`; `progress` is set when any byte left.
  Result send(int fd, bool more, std::uint64_t& body_bytes, bool& progress);
  // Makes the unsent segments independent of borrowed memory.
  void keep_unsent();
  // Everything was sent: the stash may be reused.
  void sent() { stash_.clear(); }
  // Returns a large stash to the allocator; true when it did.
  bool shrink(std::size_t keep);

 private:
  std::array<Segment, kMaxSegments> segments_{};
  std::size_t count_ = 0;
  std::vector<char> stash_;
};

}  // namespace tvcr::http
