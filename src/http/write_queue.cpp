/*
 * Sends queued memory segments with gathered writes and tracks what remains. send advances past
 * the bytes the kernel took, and keep_unsent copies borrowed leftovers into stash_, so that the
 * queue no longer depends on the lender's memory.
 */
#include "http/write_queue.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

namespace tvcr::http {

WriteQueue::Result WriteQueue::send(int fd, bool more, std::uint64_t& body_bytes, bool& progress) {
  while (count_ > 0) {
    iovec iov[kMaxSegments];
    for (std::size_t i = 0; i < count_; ++i) {
      iov[i] = iovec{const_cast<char*>(segments_[i].data), segments_[i].size};
    }
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = count_;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE; MSG_MORE
    // tells the kernel that more data follows.
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::Blocked;
      return Result::Failed;
    }
    if (n > 0) progress = true;
    auto left = static_cast<std::size_t>(n);
    std::size_t first = 0;
    // With segments of 100 and 500 bytes and 250 sent, the first is dropped and the second moves
    // on by 150, leaving 350 and a Blocked result.
    while (first < count_ && left >= segments_[first].size) {
      left -= segments_[first].size;
      if (segments_[first].is_body) body_bytes += segments_[first].size;
      ++first;
    }
    if (first < count_ && left > 0) {
      segments_[first].data += left;
      segments_[first].size -= left;
      if (segments_[first].is_body) body_bytes += left;
    }
    std::move(segments_.begin() + static_cast<std::ptrdiff_t>(first),
              segments_.begin() + static_cast<std::ptrdiff_t>(count_), segments_.begin());
    count_ -= first;
    if (count_ > 0) return Result::Blocked;  // the socket buffer is full
  }
  return Result::Done;
}

void WriteQueue::keep_unsent() {
  const char* old_begin = stash_.data();
  const char* old_end = old_begin + stash_.size();
  // Leftovers of an earlier call already live in the stash, which is about to be replaced, so they
  // must be copied again although no longer marked borrowed.
  auto in_stash = [&](const Segment& s) { return s.data >= old_begin && s.data < old_end; };
  std::size_t needed = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (segments_[i].borrowed || in_stash(segments_[i])) needed += segments_[i].size;
  }
  if (needed == 0) return;
  std::vector<char> fresh;
  // Reserving the full size keeps the buffer from moving, so pointers set in the loop stay valid;
  // the final move of the vector preserves them too.
  fresh.reserve(needed);
  for (std::size_t i = 0; i < count_; ++i) {
    Segment& s = segments_[i];
    if (!s.borrowed && !in_stash(s)) continue;
    const std::size_t at = fresh.size();
    fresh.insert(fresh.end(), s.data, s.data + s.size);
    s.data = fresh.data() + at;
    s.borrowed = false;
  }
  stash_ = std::move(fresh);
}

bool WriteQueue::shrink(std::size_t keep) {
  // Segments may point into the stash, so they are forgotten before it is emptied.
  count_ = 0;
  const bool big = stash_.capacity() > keep;
  if (big) stash_ = {};
  stash_.clear();
  return big;
}

}  // namespace tvcr::http
