#include "http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>

#include "http/router.hpp"
#include "http/worker.hpp"
#include "log/log.hpp"

namespace tvcr::http {

namespace bh = boost::beast::http;

namespace {}  // namespace

Connection::Connection(Worker& worker, UniqueFd socket, std::uint32_t peer_ipv4)
    : worker_(worker), socket_(worker.context()), peer_ipv4_(peer_ipv4) {
  boost::system::error_code ec;
  socket_.assign(boost::asio::ip::tcp::v4(), socket.get(), ec);
  if (!ec) socket.release();
}

Connection::~Connection() {
  DeadlineList::disarm(*this);
  // Only when the worker stops at once: the handler still hears that its exchange is over.
  if (t_ && t_->listener) {
    auto listener = std::move(t_->listener);
    t_->api_phase = ApiPhase::Ended;
    try {
      listener->on_cancelled();
    } catch (...) {
      // The worker is going away; nothing is left to end but the handler itself.
    }
  }
}

void Connection::start(std::list<Connection>::iterator self) {
  self_ = self;
  if (!socket_.is_open()) {
    state_ = State::Closed;
    ++ops_;
    boost::asio::post(worker_.context(), [this] {
      --ops_;
      maybe_reap();
    });
    return;
  }
  worker_.idle_deadlines().arm(*this);
  do_wait_readable();
}

void Connection::drain() {
  keep_alive_ = false;
  if (state_ != State::ReadHead || begin_ != end_) return;
  // A connection that has not yet delivered its first request, or whose next request already
  // waits in the socket, gets that request answered (with Connection: close); only a keep-alive
  // connection with nothing to read is closed now. Its first request is still bounded by the
  // head deadline.
  if (first_request_ || request_waiting()) return;
  close();
}

bool Connection::request_waiting() {
  char byte;
  const ssize_t n =
      ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
  return n > 0;
}

void Connection::abandon() {
  // The request got no answer of its own.
  if (t_ && t_->access == AccessEntry::Pending) t_->access = AccessEntry::NotApplicable;
  close();
}

void Connection::enter() {
  worker_.set_current(this);
}

void Connection::leave() {
  worker_.set_current(nullptr);
}

void Connection::do_wait_readable() {
  if (read_armed_) return;
  read_armed_ = true;
  ++ops_;
  socket_.async_wait(boost::asio::socket_base::wait_read, [this](boost::system::error_code ec) {
    --ops_;
    read_armed_ = false;
    if (state_ == State::Closed) return maybe_reap();
    enter();
    on_readable(ec);
    leave();
  });
}

void Connection::on_readable(boost::system::error_code ec) {
  if (ec) return close();
  switch (state_) {
    case State::ReadHead:
      if (receive()) parse_head();
      break;
    case State::DiscardBody:
      discard_body();
      break;
    case State::Api:
      if (t_->body_read == BodyRead::Reading) {
        pump_body();
      } else {
        watch_client();
      }
      break;
    case State::Linger:
      do_linger();
      break;
    case State::Respond:
    case State::Closed:
      break;
  }
}

bool Connection::receive() {
  if (!buffer_) {
    buffer_ = worker_.buffers().take();
    begin_ = end_ = 0;
  }
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == kReadBufferSize && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kReadBufferSize) {
    // A single framing element (a head or a chunk line) larger than the buffer.
    if (state_ == State::ReadHead) {
      reject(431);
    } else if (state_ == State::Api) {
      keep_alive_ = false;
      if (t_->body_read == BodyRead::Reading)
        deliver_body_read(std::make_error_code(std::errc::bad_message), 0);
    } else {
      close();
    }
    return false;
  }
  for (;;) {
    const ssize_t n =
        ::recv(socket_.native_handle(), buffer_.get() + end_, kReadBufferSize - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      if (state_ == State::DiscardBody) discarded_ += static_cast<std::uint64_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      do_wait_readable();
      return false;
    }
    // The client closed its side or the connection broke; a request whose body never came
    // was never answered, so it leaves no access record.
    if (state_ == State::Api) {
      on_client_gone();
    } else {
      close();
    }
    return false;
  }
}

void Connection::parse_head() {
  if (!t_ || !t_->codec.active()) transfer().codec.start(kReadBufferSize);
  const auto r = t_->codec.read_head(buffer_.get() + begin_, end_ - begin_);
  begin_ += r.used;
  switch (r.outcome) {
    case RequestCodec::Outcome::HeadDone:
      return on_head();
    case RequestCodec::Outcome::Failed:
      return reject(r.status);
    default:
      if (receive()) parse_head();
      return;
  }
}

void Connection::on_head() {
  DeadlineList::disarm(*this);
  worker_.note_activity();
  if (log::enabled(log::Level::Info)) t_->started = Clock::now();
  first_request_ = false;
  t_->access = AccessEntry::Pending;
  t_->error.clear();
  t_->body_bytes = 0;
  const auto& req = t_->codec.head();
  keep_alive_ = t_->codec.keep_alive() && !worker_.draining();
  t_->has_body = !t_->codec.body_done();
  const auto target = req.target();
  if (is_api_target({target.data(), target.size()})) {
    state_ = State::Api;
    t_->api_phase = ApiPhase::Open;
    t_->body_read = BodyRead::Idle;
    t_->status = 0;
    t_->framing = Framing::None;
    const std::uint32_t seq = request_seq_;
    auto listener = worker_.app().api().start(*this);
    // A handler that ended the exchange inside start (respond, fail) keeps no listener.
    if (seq == request_seq_ && state_ == State::Api && t_->api_phase != ApiPhase::Ended &&
        t_->api_phase != ApiPhase::Responding && !t_->listener) {
      t_->listener = std::move(listener);
      do_wait_readable();
    } else if (listener && t_) {
      retire(std::move(listener));
    }
    return;
  }
  if (t_->has_body) {
    // Bounded in time from here (not re-armed per read) and in bytes.
    state_ = State::DiscardBody;
    discarded_ = end_ - begin_;
    worker_.idle_deadlines().arm(*this);
    discard_body();
    return;
  }
  serve_static();
}

void Connection::discard_body() {
  send_continue();
  for (;;) {
    if (t_->codec.body_done()) {
      DeadlineList::disarm(*this);
      serve_static();
      return;
    }
    if (discarded_ > worker_.limits().discard_bytes) return give_up_discard();
    if (begin_ < end_) {
      const auto r = t_->codec.read_body(buffer_.get() + begin_, end_ - begin_,
                                         worker_.chunk_scratch(), kFileChunk);
      begin_ += r.used;
      if (r.outcome == RequestCodec::Outcome::Failed) return reject(r.status);
      if (r.used > 0 || r.outcome != RequestCodec::Outcome::NeedMore) continue;
    }
    if (!receive()) return;
  }
}

void Connection::send_continue() {
  if (t_->continue_reply != ContinueReply::NotConsidered) return;
  const auto& req = t_->codec.head();
  const auto expect = req[bh::field::expect];
  const bool expected =
      req.version() == 11 && boost::beast::iequals({expect.data(), expect.size()}, "100-continue");
  // A body already on its way needs no invitation.
  if (!expected || begin_ < end_) {
    t_->continue_reply = ContinueReply::NotNeeded;
    return;
  }
  t_->continue_reply = ContinueReply::Sent;
  // Tiny and first on an idle socket: a send that does not complete whole is simply dropped,
  // the client then sends its body after its own wait.
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  ::send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
}

Persistence Connection::persistence() const {
  if (!keep_alive_) return Persistence::Close;
  return t_ && t_->codec.active() && t_->codec.head().version() == 10
             ? Persistence::KeepAliveExplicit
             : Persistence::KeepAlive;
}

void Connection::serve_static() {
  state_ = State::Respond;
  const auto& req = t_->codec.head();
  spa::Reply& reply = worker_.reply_scratch();
  worker_.app().serve_static(req, reply);
  t_->status = reply.status;
  const bool has_file = reply.file.valid();
  const std::uint64_t length = has_file ? reply.length : reply.text_body.size();
  const bool bodiless_status = t_->status < 200 || t_->status == 204 || t_->status == 304;
  const bool send_body = !bodiless_status && req.method() != bh::verb::head;
  HeadSpec spec;
  spec.status = t_->status;
  spec.fields = reply.fields;
  spec.framing = bodiless_status ? Framing::None : Framing::Length;
  spec.content_length = length;
  spec.persistence = persistence();
  std::string& head = worker_.head_scratch();
  head.clear();
  render_head(head, spec, worker_.date());
  t_->framing = spec.framing;
  if (send_body && has_file && length > 0) {
    t_->file.start(std::move(reply.file), reply.offset, length);
  } else {
    reply.file.reset();
  }
  send_first_part(head, send_body && !has_file ? std::string_view(reply.text_body) : "");
}

void Connection::reject(unsigned status) {
  DeadlineList::disarm(*this);
  transfer();
  // The protocol layer's answers are not requests of the application.
  t_->access = AccessEntry::NotApplicable;
  keep_alive_ = false;
  state_ = State::Respond;
  t_->status = status;
  t_->file.drop();
  HeadSpec spec;
  spec.status = status;
  spec.framing = Framing::Length;
  spec.content_length = 0;
  spec.persistence = Persistence::Close;
  std::string& head = worker_.head_scratch();
  head.clear();
  render_head(head, spec, worker_.date());
  send_first_part(head, "");
}

void Connection::give_up_discard() {
  // The answer goes out now; the rest of the body is not read, so the connection ends with it.
  DeadlineList::disarm(*this);
  keep_alive_ = false;
  serve_static();
}

void Connection::finish_response() {
  if (t_) t_->file.uncork(socket_.native_handle());
  DeadlineList::disarm(*this);
  write_access_record();
  release_transfer();
  if (!keep_alive_) return begin_close();
  state_ = State::ReadHead;
  worker_.idle_deadlines().arm(*this);
  next_request();
}

void Connection::next_request() {
  if (begin_ < end_) {
    // Pipelined bytes: parse them from the loop rather than recursing.
    post_for_request([this] {
      if (state_ == State::ReadHead) parse_head();
    });
    return;
  }
  begin_ = end_ = 0;
  worker_.buffers().give(std::move(buffer_));
  do_wait_readable();
}

void Connection::begin_close() {
  state_ = State::Linger;
  ::shutdown(socket_.native_handle(), SHUT_WR);
  release_transfer();
  worker_.buffers().give(std::move(buffer_));
  begin_ = end_ = 0;
  worker_.linger_deadlines().arm(*this);
  do_linger();
}

void Connection::do_linger() {
  char sink[4096];
  for (;;) {
    if (discarded_ > worker_.limits().discard_bytes) return close();
    const ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, 0);
    if (n > 0) {
      discarded_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return do_wait_readable();
    return close();
  }
}

void Connection::on_deadline() {
  enter();
  switch (state_) {
    case State::ReadHead:
      if (first_request_ || begin_ < end_) {
        reject(408);
      } else {
        close();
      }
      break;
    case State::DiscardBody:
      give_up_discard();
      break;
    case State::Linger:
      close();
      break;
    case State::Respond:
    case State::Api:
      // Only the send deadline is armed here: the peer took nothing for that long.
      on_client_gone();
      break;
    case State::Closed:
      break;
  }
  leave();
}

void Connection::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  ++request_seq_;
  DeadlineList::disarm(*this);
  cancel_listener();
  boost::system::error_code ignored;
  socket_.close(ignored);
  // The transfer stays until the connection is destroyed: a blocking read may still fill it.
  if (t_) t_->file.close_file();
  worker_.buffers().give(std::move(buffer_));
  begin_ = end_ = 0;
  ++ops_;
  boost::asio::post(worker_.context(), [this] {
    --ops_;
    maybe_reap();
  });
}

void Connection::maybe_reap() {
  if (ops_ == 0 && !reaped_) {
    reaped_ = true;
    worker_.destroy(*this);
  }
}

void Connection::on_client_gone() {
  write_access_record();
  close();
}

void Connection::retire(std::unique_ptr<ExchangeListener> listener) {
  // Kept until a point where none of its own calls can be on the stack.
  if (listener) t_->retired = std::move(listener);
}

void Connection::cancel_listener() {
  if (!t_ || !t_->listener) return;
  t_->api_phase = ApiPhase::Ended;
  // From the loop, never inside a call of the handler; the connection outlives the call.
  ++ops_;
  boost::asio::post(socket_.get_executor(), [this, listener = std::move(t_->listener)]() mutable {
    --ops_;
    enter();
    listener->on_cancelled();
    leave();
    listener.reset();
    if (state_ == State::Closed) maybe_reap();
  });
}

Transfer& Connection::transfer() {
  if (!t_) t_ = worker_.transfers().take();
  return *t_;
}

void Connection::release_transfer() {
  // Called only between requests, when no blocking read and no listener call is under way.
  // From here on, completions queued for the request that ended are dropped.
  ++request_seq_;
  discarded_ = 0;
  if (worker_.transfers().give(std::move(t_))) worker_.note_release();
}

}  // namespace tvcr::http
