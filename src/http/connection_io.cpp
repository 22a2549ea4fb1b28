// Writing answers: the head with the first part of the body in one call, then the file with
// sendfile, cold file data read on the worker's blocking pool.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "core/sys_error.hpp"
#include "http/access_log.hpp"
#include "http/connection.hpp"
#include "http/worker.hpp"
#include "log/log.hpp"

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

bool all_cached(int fd, std::uint64_t offset, std::uint64_t len) {
  static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  CachestatRange range{offset, len};
  Cachestat stat{};
  if (::syscall(kSysCachestat, fd, &range, &stat, 0) != 0) return false;
  const std::uint64_t pages = (offset + len - 1) / page - offset / page + 1;
  return stat.nr_cache >= pages;
}

}  // namespace

void Connection::queue(const char* data, std::size_t size, bool borrowed, bool is_body) {
  t_->writes.push(data, size, borrowed, is_body);
}

Connection::WriteResult Connection::write_out() {
  // A head sent ahead of sendfile waits for the first body bytes to share its packet.
  return t_->writes.send(socket_.native_handle(), t_->file_left > 0, t_->body_bytes,
                         write_progress_);
}

void Connection::keep_unsent() {
  t_->writes.keep_unsent();
}

void Connection::start_write() {
  switch (write_out()) {
    case WriteResult::Done:
      if (state_ == State::Api) {
        // The forwarder hears of completions from the loop, never inside its own call.
        post_for_request([this] {
          if (state_ == State::Api) on_flushed();
        });
      } else {
        on_flushed();
      }
      return;
    case WriteResult::Blocked:
      keep_unsent();
      do_wait_writable();
      return;
    case WriteResult::Failed:
      if (state_ == State::Api) {
        // Inside a call of the handler: the end reaches it from the loop.
        post_for_request([this] { on_client_gone(); });
      } else {
        on_client_gone();
      }
      return;
  }
}

void Connection::note_write_progress() {
  // The send deadline runs from the last byte the peer took, not from the start of the answer.
  DeadlineList& deadlines = worker_.send_deadlines();
  if (write_progress_ || !deadlines.holds(*this)) deadlines.arm(*this);
  write_progress_ = false;
}

void Connection::do_wait_writable() {
  note_write_progress();
  if (write_armed_) return;
  write_armed_ = true;
  ++ops_;
  socket_.async_wait(boost::asio::socket_base::wait_write, [this](boost::system::error_code ec) {
    --ops_;
    write_armed_ = false;
    if (state_ == State::Closed) return maybe_reap();
    enter();
    if (ec) {
      on_client_gone();
    } else {
      on_writable();
    }
    leave();
  });
}

void Connection::on_writable() {
  if (t_->writes.empty()) return on_flushed();
  switch (write_out()) {
    case WriteResult::Done:
      return on_flushed();
    case WriteResult::Blocked:
      return do_wait_writable();
    case WriteResult::Failed:
      return on_client_gone();
  }
}

void Connection::on_flushed() {
  if (worker_.send_deadlines().holds(*this)) DeadlineList::disarm(*this);
  write_progress_ = false;
  t_->writes.sent();
  if (state_ == State::Api) return on_api_flushed();
  if (t_->file_left > 0) return continue_file();
  finish_response();
}

void Connection::send_first_part(std::string_view head, std::string_view text) {
  t_->writes.clear();
  queue(head.data(), head.size(), true, false);
  if (!text.empty()) {
    queue(text.data(), text.size(), true, true);
  } else if (t_->file_left > kInlineFile) {
    // Large files go out with sendfile from the first byte. Corked, so that chunk boundaries
    // do not become short packets and the head shares the first one.
    set_cork(true);
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(t_->file_left, kFileChunk));
    if (!chunk_is_cached(len)) {
      keep_unsent();
      return read_cold_chunk(len);
    }
  } else if (t_->file_left > 0) {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(t_->file_left, kFileChunk));
    const ssize_t n = read_if_cached(t_->file.get(), worker_.chunk_scratch(), len, t_->file_offset);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      keep_unsent();
      return read_cold_chunk(len);
    }
    if (n <= 0) return on_client_gone();  // read error, or the file shrank
    queue(worker_.chunk_scratch(), static_cast<std::size_t>(n), true, true);
    t_->file_offset += static_cast<std::uint64_t>(n);
    t_->file_left -= static_cast<std::uint64_t>(n);
  }
  start_write();
}

void Connection::continue_file() {
  std::size_t budget = kFileTurn;
  while (t_->file_left > 0) {
    if (budget == 0) {
      // A fast reader of a large file would keep the loop to itself: the rest waits its turn
      // behind the other connections' work.
      post_for_request([this] {
        if (state_ == State::Respond) continue_file();
      });
      return;
    }
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(t_->file_left, kFileChunk));
    if (!chunk_is_cached(len)) return read_cold_chunk(len);
    off_t offset = static_cast<off_t>(t_->file_offset);
    const ssize_t n = ::sendfile(socket_.native_handle(), t_->file.get(), &offset, len);
    if (n > 0) {
      budget -= std::min(budget, static_cast<std::size_t>(n));
      t_->file_offset += static_cast<std::uint64_t>(n);
      t_->file_left -= static_cast<std::uint64_t>(n);
      t_->body_bytes += static_cast<std::uint64_t>(n);
      write_progress_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return do_wait_writable();
    return on_client_gone();
  }
  finish_response();
}

void Connection::set_cork(bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  t_->corked = on;
}

bool Connection::chunk_is_cached(std::size_t len) {
  const std::uint64_t end = t_->file_offset + len;
  if (end <= t_->cached_until) return true;
  if (all_cached(t_->file.get(), t_->file_offset, t_->file_left)) {
    t_->cached_until = t_->file_offset + t_->file_left;
    return true;
  }
  // Without cachestat: a one-byte read of the chunk's last byte that refuses to wait for the disk.
  char probe;
  const ssize_t n = read_if_cached(t_->file.get(), &probe, 1, end - 1);
  if (n == 1) t_->cached_until = end;
  // A failed probe lets the read on the blocking pool meet (and report) the error.
  return n == 1;
}

void Connection::read_cold_chunk(std::size_t len) {
  if (!t_->cold_chunk) t_->cold_chunk = std::make_unique_for_overwrite<char[]>(kFileChunk);
  ++ops_;
  worker_.blocking().submit([this, fd = t_->file.get(), offset = t_->file_offset, len,
                             into = t_->cold_chunk.get(), &context = worker_.context()] {
    ssize_t n;
    do {
      n = ::pread(fd, into, len, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    boost::asio::post(context, [this, n, err] {
      --ops_;
      if (state_ == State::Closed) return maybe_reap();
      enter();
      on_cold_chunk(n, err);
      leave();
    });
  });
}

void Connection::on_cold_chunk(ssize_t n, int err) {
  if (n <= 0) {
    if (err != 0) t_->error = SysError::os_text(err);
    return on_client_gone();
  }
  t_->file_offset += static_cast<std::uint64_t>(n);
  t_->file_left -= static_cast<std::uint64_t>(n);
  queue(t_->cold_chunk.get(), static_cast<std::size_t>(n), false, true);
  start_write();
}

void Connection::write_access_record() {
  if (!t_ || t_->access != AccessEntry::Pending) return;
  t_->access = AccessEntry::Written;
  if (!t_->codec.active() || !log::enabled(log::Level::Info)) return;
  const auto& req = t_->codec.head();
  auto field = [&](boost::beast::http::field name) -> std::optional<std::string_view> {
    const auto it = req.find(name);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  AccessRecord record;
  record.peer_ipv4 = peer_ipv4_;
  record.method = {req.method_string().data(), req.method_string().size()};
  record.target = {req.target().data(), req.target().size()};
  record.version = req.version();
  record.status = t_->status;
  record.body_bytes = t_->body_bytes;
  record.referer = field(boost::beast::http::field::referer);
  record.user_agent = field(boost::beast::http::field::user_agent);
  record.seconds = std::chrono::duration<double>(Clock::now() - t_->started).count();
  write_access(record);
  if (!t_->error.empty()) log::debug(kAccessTarget, "Error in response: {}", t_->error);
}

}  // namespace tvcr::http
