// Writing answers: the head with the first part of the body in one call, then the file's body
// turn by turn (file_body.*).
#include <sys/socket.h>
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

void Connection::queue(const char* data, std::size_t size, bool borrowed, bool is_body) {
  request_->writes.push(data, size, borrowed, is_body);
}

Connection::WriteResult Connection::write_out() {
  // A head sent ahead of sendfile waits for the first body bytes to share its packet.
  return request_->writes.send(socket_.native_handle(), request_->file.left() > 0,
                               request_->body_bytes, write_progress_);
}

void Connection::keep_unsent() {
  request_->writes.keep_unsent();
}

void Connection::start_write() {
  switch (write_out()) {
    case WriteResult::Done:
      if (phase() == Phase::Exchanging) {
        // The forwarder hears of completions from the loop, never inside its own call.
        post_for_request([this] {
          if (phase() == Phase::Exchanging) on_flushed();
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
      if (phase() == Phase::Exchanging) {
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
  if (request_->writes.empty()) return on_flushed();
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
  request_->writes.sent();
  // An exchange that ended meanwhile ignores the completion.
  if (const Phase p = phase(); p == Phase::Exchanging || p == Phase::Ended) {
    return on_api_flushed();
  }
  if (request_->file.left() > 0) return continue_file();
  end_answer();
}

void Connection::send_first_part(std::string_view head, std::string_view text, bool text_kept) {
  request_->writes.clear();
  queue(head.data(), head.size(), true, false);
  if (!text.empty()) {
    queue(text.data(), text.size(), !text_kept, true);
  } else if (request_->file.left() > kInlineFile) {
    // Large files go out with sendfile from the first byte.
    request_->file.cork(socket_.native_handle());
    const std::size_t len = request_->file.next_chunk();
    if (!request_->file.chunk_is_cached(len)) {
      keep_unsent();
      return read_cold_chunk(len);
    }
  } else if (request_->file.left() > 0) {
    const std::size_t len = request_->file.next_chunk();
    const ssize_t n = request_->file.read_cached(worker_.chunk_scratch(), len);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      keep_unsent();
      return read_cold_chunk(len);
    }
    if (n <= 0) return on_client_gone();  // read error, or the file shrank
    queue(worker_.chunk_scratch(), static_cast<std::size_t>(n), true, true);
  }
  start_write();
}

void Connection::continue_file() {
  const FileBody::Turn turn = request_->file.send_turn(socket_.native_handle(), kFileTurn);
  if (turn.sent > 0) {
    request_->body_bytes += turn.sent;
    write_progress_ = true;
  }
  switch (turn.step) {
    case FileBody::Step::Done:
      return end_answer();
    case FileBody::Step::TurnOver:
      // A fast reader of a large file would keep the loop to itself: the rest waits its turn
      // behind the other connections' work.
      post_for_request([this] {
        if (phase() == Phase::Answering) continue_file();
      });
      return;
    case FileBody::Step::Cold:
      return read_cold_chunk(turn.cold_len);
    case FileBody::Step::Blocked:
      return do_wait_writable();
    case FileBody::Step::Failed:
      return on_client_gone();
  }
}

void Connection::read_cold_chunk(std::size_t len) {
  ++ops_;
  worker_.blocking().submit(
      [this, read = request_->file.cold_read(len), &context = worker_.context()] {
        int err = 0;
        const ssize_t n = read.run(err);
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
    if (err != 0) request_->error = SysError::os_text(err);
    return on_client_gone();
  }
  const std::size_t size = static_cast<std::size_t>(n);
  queue(request_->file.take_cold(size), size, false, true);
  start_write();
}

void Connection::write_access_record() {
  if (!request_ || request_->access != AccessEntry::Pending) return;
  request_->access = AccessEntry::Written;
  if (!request_->codec.active() || !log::enabled(log::Level::Info)) return;
  const auto& req = request_->codec.head();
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
  record.status = request_->status;
  record.body_bytes = request_->body_bytes;
  record.referer = field(boost::beast::http::field::referer);
  record.user_agent = field(boost::beast::http::field::user_agent);
  record.seconds = std::chrono::duration<double>(Clock::now() - request_->started).count();
  write_access(record);
  if (!request_->error.empty()) log::debug(kAccessTarget, "Error in response: {}", request_->error);
}

}  // namespace tvcr::http
