#include "http/file_body.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/worker.hpp"

namespace tvcr::http {

namespace {

// Data that is not in the page cache makes this fail with EAGAIN instead of waiting for the disk.
ssize_t read_if_cached(int fd, char* into, std::size_t len, std::uint64_t offset) {
  iovec v{into, len};
  for (;;) {
    const ssize_t n = ::preadv2(fd, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0 || errno != EINTR) {
      // File systems without the flag: read as usual.
      if (n < 0 && errno == EOPNOTSUPP) return ::pread(fd, into, len, static_cast<off_t>(offset));
      return n;
    }
  }
}

// The cachestat system call (Linux 6.5): how many pages of a range are in the page cache.
struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};
struct Cachestat {
  std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};
constexpr long kSysCachestat = 451;

// Asked once: kernels before 6.5 (Debian 12's among them) answer ENOSYS, and asking again for
// every chunk would only add a failed system call to each.
bool kernel_has_cachestat() {
  static const bool has = [] {
    CachestatRange range{0, 0};
    Cachestat stat{};
    return ::syscall(kSysCachestat, -1, &range, &stat, 0) == 0 || errno != ENOSYS;
  }();
  return has;
}

bool all_cached(int fd, std::uint64_t offset, std::uint64_t len) {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (!kernel_has_cachestat()) return false;
  CachestatRange range{offset, len};
  Cachestat stat{};
  if (::syscall(kSysCachestat, fd, &range, &stat, 0) != 0) return false;
  const std::uint64_t pages = (offset + len - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

}  // namespace

ssize_t FileBody::ColdRead::run(int& err) const {
  ssize_t n;
  do {
    n = ::pread(fd, into, len, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  err = n < 0 ? errno : 0;
  return n;
}

void FileBody::start(UniqueFd file, std::uint64_t offset, std::uint64_t length) {
  file_ = std::move(file);
  begin(file_.get(), offset, length);
}

void FileBody::start_borrowed(int file, std::uint64_t offset, std::uint64_t length) {
  file_.reset();
  begin(file, offset, length);
}

void FileBody::begin(int file, std::uint64_t offset, std::uint64_t length) {
  fd_ = file;
  offset_ = offset;
  left_ = length;
  cached_until_ = 0;
}

std::size_t FileBody::next_chunk() const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFileChunk));
}

bool FileBody::chunk_is_cached(std::size_t len) {
  const std::uint64_t end = offset_ + len;
  if (end <= cached_until_) return true;
  if (all_cached(fd_, offset_, left_)) {
    cached_until_ = offset_ + left_;
    return true;
  }
  // Without cachestat: a one-byte read of the chunk's last byte that refuses to wait for the disk.
  char probe;
  const ssize_t n = read_if_cached(fd_, &probe, 1, end - 1);
  if (n == 1) cached_until_ = end;
  // A failed probe lets the read on the blocking pool meet (and report) the error.
  return n == 1;
}

ssize_t FileBody::read_cached(char* into, std::size_t len) {
  const ssize_t n = read_if_cached(fd_, into, len, offset_);
  if (n > 0) advance(static_cast<std::uint64_t>(n));
  return n;
}

FileBody::Turn FileBody::send_turn(int socket, std::size_t budget) {
  Turn turn;
  while (left_ > 0) {
    if (budget == 0) {
      turn.step = Step::TurnOver;
      return turn;
    }
    std::size_t len = next_chunk();
    if (!chunk_is_cached(len)) {
      turn.step = Step::Cold;
      turn.cold_len = len;
      return turn;
    }
    // Bytes known to be cached (cachestat saw the whole rest) go out in one call, up to the
    // turn's budget, rather than a chunk at a time.
    len = static_cast<std::size_t>(
        std::max<std::uint64_t>(len, std::min<std::uint64_t>(cached_until_ - offset_, budget)));
    off_t offset = static_cast<off_t>(offset_);
    const ssize_t n = ::sendfile(socket, fd_, &offset, len);
    if (n > 0) {
      budget -= std::min(budget, static_cast<std::size_t>(n));
      advance(static_cast<std::uint64_t>(n));
      turn.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    turn.step = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Step::Blocked : Step::Failed;
    return turn;
  }
  turn.step = Step::Done;
  return turn;
}

FileBody::ColdRead FileBody::cold_read(std::size_t len) {
  if (!cold_chunk_) cold_chunk_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
  return ColdRead{fd_, offset_, len, cold_chunk_.get()};
}

const char* FileBody::take_cold(std::size_t n) {
  advance(n);
  return cold_chunk_.get();
}

void FileBody::set_cork(int socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  corked_ = on;
}

bool FileBody::clear() {
  const bool freed = cold_chunk_ != nullptr;
  close_file();
  cold_chunk_.reset();
  offset_ = left_ = cached_until_ = 0;
  corked_ = false;
  return freed;
}

}  // namespace tvcr::http
