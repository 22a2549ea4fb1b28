#include "http/connection.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstring>

#include "http/router.hpp"
#include "http/worker.hpp"
#include "log/log.hpp"

namespace tvcr::http {

namespace bh = boost::beast::http;

Connection::Connection(Worker& worker, UniqueFd socket, std::uint32_t peer_ipv4)
    : worker_(worker), socket_(worker.context()), peer_ipv4_(peer_ipv4) {
  boost::system::error_code ec;
  socket_.assign(boost::asio::ip::tcp::v4(), socket.get(), ec);
  if (!ec) socket.release();
}

Connection::~Connection() {
  DeadlineList::disarm(*this);
  // Only when the worker stops at once: the handler still hears that its exchange is over.
  if (request_ && request_->exchange.has_listener()) {
    auto listener = request_->exchange.cancel();
    end_phase();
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
  // The worker is draining from now on, which every later answer's keep-alive decision sees.
  if (state_ != State::Serving || phase() != Phase::Head || begin_ != end_) return;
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
  if (request_ && request_->access == AccessEntry::Pending)
    request_->access = AccessEntry::NotApplicable;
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
  if (state_ == State::Linger) return do_linger();
  if (state_ != State::Serving) return;
  const Phase p = phase();
  if (p == Phase::Head) {
    if (receive()) parse_head();
  } else if (p == Phase::Discarding) {
    discard_body();
  } else if (p == Phase::Exchanging) {
    // Between the forwarder's reads the socket is still watched for a browser that leaves.
    if (request_->body() == BodyRead::Reading) {
      pump_body();
    } else {
      watch_client();
    }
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
    // A single framing element (a head or a chunk line) larger than the buffer. The body is
    // then never read to its end, which closes the connection after the answer.
    const Phase p = phase();
    if (p == Phase::Head) {
      reject(431);
    } else if (p == Phase::Discarding) {
      // Nobody wanted the body: its answer goes out as at any other bound of the discard.
      give_up_discard();
    } else if (p == Phase::Exchanging) {
      if (request_->body() == BodyRead::Reading)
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
      if (phase() == Phase::Discarding) discarded_ += static_cast<std::uint64_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      do_wait_readable();
      return false;
    }
    // The client closed its side or the connection broke; a request whose body never came
    // was never answered, so it leaves no access record.
    if (phase() == Phase::Exchanging) {
      on_client_gone();
    } else {
      close();
    }
    return false;
  }
}

void Connection::parse_head() {
  if (!request_ || !request_->codec.active()) ensure_request().codec.start(kReadBufferSize);
  const auto r = request_->codec.read_head(buffer_.get() + begin_, end_ - begin_);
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
  if (log::enabled(log::Level::Info)) request_->started = Clock::now();
  first_request_ = false;
  request_->access = AccessEntry::Pending;
  request_->error.clear();
  request_->body_bytes = 0;
  request_->has_body = !request_->codec.body_done();
  // Read once: Beast parses the Connection field's tokens on every call.
  request_->client_keeps = request_->codec.keep_alive();
  const auto target = request_->codec.head().target();
  if (is_api_target({target.data(), target.size()})) return start_exchange();
  switch (static_body(request_->has_body, request_->has_body && client_awaits_continue())) {
    case StaticBody::None:
    case StaticBody::AnswerAtOnce:
      // The body the client holds back stays unread, so the answer closes the connection.
      return serve_static();
    case StaticBody::Discard:
      // Bounded in time from here (not re-armed per read) and in bytes.
      request_->enter(Phase::Discarding);
      request_->enter_body(BodyRead::Idle);
      discarded_ = end_ - begin_;
      worker_.idle_deadlines().arm(*this);
      return discard_body();
  }
}

void Connection::discard_body() {
  for (;;) {
    switch (discard_step(request_->codec.body_done(), discarded_, worker_.limits().discard_bytes)) {
      case DiscardStep::Answer:
        DeadlineList::disarm(*this);
        end_body();
        return serve_static();
      case DiscardStep::GiveUp:
        return give_up_discard();
      case DiscardStep::Read:
        break;
    }
    if (begin_ < end_) {
      const auto r = request_->codec.read_body(buffer_.get() + begin_, end_ - begin_,
                                               worker_.chunk_scratch(), kFileChunk);
      begin_ += r.used;
      if (r.outcome == RequestCodec::Outcome::Failed) return reject(r.status);
      if (r.used > 0 || r.outcome != RequestCodec::Outcome::NeedMore) continue;
    }
    if (!receive()) return;
  }
}

void Connection::want_body(BodyRead next) {
  if (request_->body() == BodyRead::Unread && request_->has_body && client_awaits_continue()) {
    // Tiny and first on an idle socket: a send that does not complete whole is simply
    // dropped, the client then sends its body after its own wait.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ::send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  request_->enter_body(next);
}

bool Connection::client_awaits_continue() const {
  const auto& req = request_->codec.head();
  const auto expect = req[bh::field::expect];
  return awaits_continue(req.version(), {expect.data(), expect.size()}, begin_ < end_);
}

void Connection::end_body() {
  if (request_->body() != BodyRead::Ended) request_->enter_body(BodyRead::Ended);
}

void Connection::end_phase() {
  if (request_->phase() != Phase::Ended) request_->enter(Phase::Ended);
}

// Asked while a request is held, twice per answer: when its head is begun and when it ended.
bool Connection::keeps_alive() const {
  const Request& r = *request_;
  return keep_alive({
      .client_keeps = r.client_keeps,
      .draining = worker_.draining(),
      .refused = r.phase() == Phase::Refusing,
      .body_unread = r.codec.active() && !r.codec.body_done(),
      .until_close = r.framing == Framing::UntilClose,
      .close_announced = r.announced == Persistence::Close,
  });
}

void Connection::begin_head(std::string& out, HeadSpec& spec, std::string_view date) {
  request_->status = spec.status;
  request_->framing = spec.framing;
  const unsigned version = request_->codec.active() ? request_->codec.head().version() : 11;
  spec.persistence = persistence_field(keeps_alive(), version);
  request_->announced = spec.persistence;
  render_head(out, spec, date);
}

void Connection::serve_static() {
  request_->enter(Phase::Answering);
  const auto& req = request_->codec.head();
  spa::Reply& reply = worker_.reply_scratch();
  worker_.app().serve_static(req, reply);
  const bool has_file = reply.has_file();
  const std::string_view body = reply.body();
  const std::uint64_t length = has_file ? reply.length : body.size();
  const bool send_body = answer_carries_body(reply.status, req.method() == bh::verb::head);
  HeadSpec spec;
  spec.status = reply.status;
  spec.fields = reply.fields;
  spec.framing = status_has_body(reply.status) ? Framing::Length : Framing::None;
  spec.content_length = length;
  std::string& head = worker_.head_scratch();
  head.clear();
  begin_head(head, spec, worker_.date());
  if (send_body && has_file && length > 0) {
    if (reply.file) {
      request_->file.start(std::move(reply.file), reply.offset, length);
    } else {
      request_->file.start_borrowed(reply.kept_file, reply.offset, length);
    }
  } else {
    reply.file.reset();
  }
  // Bytes the index keeps outlive the answer: they need no copy even when the socket is full.
  const bool body_kept = reply.kept_body.has_value();
  send_first_part(head, send_body && !has_file ? body : "", body_kept);
}

void Connection::reject(unsigned status) {
  DeadlineList::disarm(*this);
  ensure_request();
  // The protocol layer's answers are not requests of the application.
  request_->access = AccessEntry::NotApplicable;
  request_->enter(Phase::Refusing);
  request_->file.drop();
  HeadSpec spec;
  spec.status = status;
  spec.framing = Framing::Length;
  spec.content_length = 0;
  std::string& head = worker_.head_scratch();
  head.clear();
  begin_head(head, spec, worker_.date());
  send_first_part(head, "", false);
}

void Connection::give_up_discard() {
  // The answer goes out now; the rest of the body is not read, so the connection ends with it.
  DeadlineList::disarm(*this);
  end_body();
  serve_static();
}

void Connection::end_answer() {
  request_->enter(Phase::Ended);
  finish_response();
}

void Connection::finish_response() {
  // Reached with the request's phase Ended.
  request_->file.uncork(socket_.native_handle());
  DeadlineList::disarm(*this);
  write_access_record();
  const bool keep = keeps_alive();
  release_request();
  switch (after_answer(keep, begin_ < end_)) {
    case AfterAnswer::Close:
      return begin_close();
    case AfterAnswer::Parse:
      worker_.idle_deadlines().arm(*this);
      // Pipelined bytes: parse them from the loop rather than recursing.
      post_for_request([this] {
        if (state_ == State::Serving && phase() == Phase::Head) parse_head();
      });
      return;
    case AfterAnswer::WaitIdle:
      worker_.idle_deadlines().arm(*this);
      begin_ = end_ = 0;
      worker_.buffers().give(std::move(buffer_));
      return do_wait_readable();
  }
}

void Connection::begin_close() {
  state_ = State::Linger;
  ::shutdown(socket_.native_handle(), SHUT_WR);
  release_request();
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
  if (state_ == State::Linger) {
    close();
  } else if (state_ == State::Serving) {
    switch (phase()) {
      case Phase::Head:
        if (answers_head_timeout(first_request_, begin_ < end_)) {
          reject(408);
        } else {
          close();
        }
        break;
      case Phase::Discarding:
        give_up_discard();
        break;
      default:
        // Only the send deadline is armed here: the peer took nothing for that long.
        on_client_gone();
        break;
    }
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
  // The request state stays until the connection is destroyed: a blocking read may still fill it.
  if (request_) request_->file.close_file();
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

void Connection::cancel_listener() {
  if (!request_ || !request_->exchange.has_listener()) return;
  // Also reached while the listener hears its last on_written, with the exchange ended.
  end_phase();
  // From the loop, never inside a call of the handler; the connection outlives the call.
  ++ops_;
  boost::asio::post(socket_.get_executor(),
                    [this, listener = request_->exchange.cancel()]() mutable {
                      --ops_;
                      enter();
                      listener->on_cancelled();
                      leave();
                      listener.reset();
                      if (state_ == State::Closed) maybe_reap();
                    });
}

Request& Connection::ensure_request() {
  if (!request_) request_ = worker_.requests().take();
  return *request_;
}

void Connection::release_request() {
  // Called only between requests, when no blocking read and no listener call is under way.
  // From here on, completions queued for the request that ended are dropped.
  ++request_seq_;
  discarded_ = 0;
  if (worker_.requests().give(std::move(request_))) worker_.note_release();
}

}  // namespace tvcr::http
