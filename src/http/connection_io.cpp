// Writing answers: the head with the first part of the body in one writev, then the file with
// sendfile, cold file data read on the worker's blocking pool.
#include <sys/sendfile.h>
#include <sys/uio.h>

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

}  // namespace

void Connection::queue(const char* data, std::size_t size, bool borrowed, bool is_body) {
  if (size == 0) return;
  out_[out_count_++] = Segment{data, size, borrowed, is_body};
}

Connection::WriteResult Connection::write_out() {
  while (out_count_ > 0) {
    iovec iov[kMaxSegments];
    for (std::size_t i = 0; i < out_count_; ++i) {
      iov[i] = iovec{const_cast<char*>(out_[i].data), out_[i].size};
    }
    const ssize_t n = ::writev(socket_.native_handle(), iov, static_cast<int>(out_count_));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteResult::Blocked;
      return WriteResult::Failed;
    }
    auto left = static_cast<std::size_t>(n);
    std::size_t first = 0;
    while (first < out_count_ && left >= out_[first].size) {
      left -= out_[first].size;
      if (out_[first].is_body) body_bytes_ += out_[first].size;
      ++first;
    }
    if (first < out_count_ && left > 0) {
      out_[first].data += left;
      out_[first].size -= left;
      if (out_[first].is_body) body_bytes_ += left;
    }
    std::move(out_.begin() + static_cast<std::ptrdiff_t>(first),
              out_.begin() + static_cast<std::ptrdiff_t>(out_count_), out_.begin());
    out_count_ -= first;
    if (out_count_ > 0) return WriteResult::Blocked;  // the socket buffer is full
  }
  return WriteResult::Done;
}

void Connection::keep_unsent() {
  const char* old_begin = stash_.data();
  const char* old_end = old_begin + stash_.size();
  auto in_stash = [&](const Segment& s) { return s.data >= old_begin && s.data < old_end; };
  std::size_t needed = 0;
  for (std::size_t i = 0; i < out_count_; ++i) {
    if (out_[i].borrowed || in_stash(out_[i])) needed += out_[i].size;
  }
  if (needed == 0) return;
  std::vector<char> fresh;
  fresh.reserve(needed);
  for (std::size_t i = 0; i < out_count_; ++i) {
    Segment& s = out_[i];
    if (!s.borrowed && !in_stash(s)) continue;
    const std::size_t at = fresh.size();
    fresh.insert(fresh.end(), s.data, s.data + s.size);
    s.data = fresh.data() + at;
    s.borrowed = false;
  }
  stash_ = std::move(fresh);
}

void Connection::start_write() {
  switch (write_out()) {
    case WriteResult::Done:
      if (state_ == State::Api) {
        // The forwarder hears of completions from the loop, never inside its own call.
        ++ops_;
        boost::asio::post(worker_.context(), [this] {
          --ops_;
          if (state_ == State::Closed) return maybe_reap();
          on_flushed();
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
      on_client_gone();
      return;
  }
}

void Connection::do_wait_writable() {
  ++ops_;
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     [this](boost::system::error_code ec) {
                       --ops_;
                       if (state_ == State::Closed) return maybe_reap();
                       if (ec) return on_client_gone();
                       on_writable();
                     });
}

void Connection::on_writable() {
  if (out_count_ == 0) return on_flushed();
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
  stash_.clear();
  if (state_ == State::Api) return on_api_flushed();
  if (file_left_ > 0) return continue_file();
  finish_response();
}

void Connection::send_first_part(std::string_view head, std::string_view text) {
  out_count_ = 0;
  queue(head.data(), head.size(), true, false);
  if (!text.empty()) {
    queue(text.data(), text.size(), true, true);
  } else if (file_left_ > 0) {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFileChunk));
    const ssize_t n = read_if_cached(file_.get(), worker_.chunk_scratch(), len, file_offset_);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      keep_unsent();
      return read_cold_chunk(len);
    }
    if (n <= 0) return on_client_gone();  // read error, or the file shrank
    queue(worker_.chunk_scratch(), static_cast<std::size_t>(n), true, true);
    file_offset_ += static_cast<std::uint64_t>(n);
    file_left_ -= static_cast<std::uint64_t>(n);
  }
  start_write();
}

void Connection::continue_file() {
  while (file_left_ > 0) {
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFileChunk));
    char probe;
    const ssize_t cached = read_if_cached(file_.get(), &probe, 1, file_offset_ + len - 1);
    if (cached < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return read_cold_chunk(len);
    if (cached <= 0) return on_client_gone();
    off_t offset = static_cast<off_t>(file_offset_);
    const ssize_t n = ::sendfile(socket_.native_handle(), file_.get(), &offset, len);
    if (n > 0) {
      file_offset_ += static_cast<std::uint64_t>(n);
      file_left_ -= static_cast<std::uint64_t>(n);
      body_bytes_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return do_wait_writable();
    return on_client_gone();
  }
  finish_response();
}

void Connection::read_cold_chunk(std::size_t len) {
  if (!cold_chunk_) cold_chunk_ = std::make_unique_for_overwrite<char[]>(kFileChunk);
  ++ops_;
  worker_.blocking().submit([this, fd = file_.get(), offset = file_offset_, len,
                             into = cold_chunk_.get(), &context = worker_.context()] {
    ssize_t n;
    do {
      n = ::pread(fd, into, len, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    const int err = n < 0 ? errno : 0;
    boost::asio::post(context, [this, n, err] {
      --ops_;
      if (state_ == State::Closed) return maybe_reap();
      on_cold_chunk(n, err);
    });
  });
}

void Connection::on_cold_chunk(ssize_t n, int err) {
  if (n <= 0) {
    if (err != 0) error_ = SysError::os_text(err);
    return on_client_gone();
  }
  file_offset_ += static_cast<std::uint64_t>(n);
  file_left_ -= static_cast<std::uint64_t>(n);
  queue(cold_chunk_.get(), static_cast<std::size_t>(n), false, true);
  start_write();
}

void Connection::write_access_record() {
  if (logged_) return;
  logged_ = true;
  if (!parser_ || !log::enabled(log::Level::Info)) return;
  const auto& req = parser_->get();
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
  record.status = status_;
  record.body_bytes = body_bytes_;
  record.referer = field(boost::beast::http::field::referer);
  record.user_agent = field(boost::beast::http::field::user_agent);
  record.seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  write_access(record);
  if (!error_.empty()) log::debug(kAccessTarget, "Error in response: {}", error_);
}

}  // namespace tvcr::http
