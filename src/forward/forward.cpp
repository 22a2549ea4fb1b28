#include "forward/forward.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>

#include "core/fatal.hpp"
#include "forward/client.hpp"
#include "forward/failure.hpp"
#include "forward/redirect.hpp"
#include "forward/response_headers.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {

namespace {

// Bytes of one body chunk in each direction; two chunks each way bound the memory of a forward
// whatever the sizes of the bodies.
constexpr std::size_t kChunk = 64 * 1024;
// The browser's body is read ahead while the engine sends what came before, as long as this much
// room is left in the upload buffer (a read into less would cost more calls than it saves).
constexpr std::size_t kMinRead = 16 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kPathEscape = "Bad Request: the path leaves /api/v1/";

// Into a string kept from one request to the next, which then needs no new allocation.
void authority_of(const url::Url& url, std::string& out) {
  out.assign(url.host());
  if (const auto port = url.port()) {
    char digits[8] = {':'};
    out.append(digits, std::to_chars(digits + 1, std::end(digits), *port).ptr);
  }
}

}  // namespace

Forward::Forward(Client& client)
    : client_(client),
      deadline_(client.context()),
      transfer_(client.pool(), client.tls(), client.h2(), *this, client.config().connect_timeout) {}

Forward::~Forward() = default;

// Phases.

std::uint16_t Forward::next_phases(Phase from) {
  using P = Phase;
  switch (from) {
    case P::Idle:
      return steps(P::Answering, P::AwaitingHead);
    case P::Answering:
    case P::Cutting:
    case P::Finishing:
      return steps(P::Ended);
    case P::AwaitingHead:
      return steps(P::Following, P::Relaying, P::Ended);
    case P::Following:
      return steps(P::AwaitingHead, P::Ended);
    case P::Relaying:
      return steps(P::Draining, P::Cutting, P::Ended);
    case P::Draining:
      return steps(P::Finishing, P::Ended);
    case P::Ended:
      return steps(P::Idle);
  }
  return 0;
}

void Forward::enter(Phase next) {
  step_checked("forward phase", phase_, next, next_phases(phase_));
}

bool Forward::head_sent() const {
  return phase_ == Phase::Relaying || phase_ == Phase::Draining || phase_ == Phase::Cutting ||
         phase_ == Phase::Finishing;
}

bool Forward::exchange_open() const {
  return phase_ != Phase::Idle && phase_ != Phase::Ended;
}

void Forward::start(http::Exchange& exchange) {
  lifeline_.next_epoch();
  exchange_ = &exchange;
  listener_alive_ = true;
  write_posted_ = false;  // a turn still to come belongs to the exchange before
  paused_ = {};
  redirects_ = 0;
  strip_credentials_ = false;
  follow_to_.reset();
  upload_ = Upload::None;
  reading_ = false;
  upload_pos_ = upload_len_ = 0;
  failure_ = {};
  writing_ = false;
  pending_len_ = 0;

  if (const auto why = client_.unusable()) {
    answer_later(500, failure_text(Failure{*why, {}}));
    return;
  }
  const http::RequestHead& request = exchange.request();
  current_ = upstream_url(client_.upstream(), std::string_view(request.target()));
  if (!current_) {
    answer_later(400, std::string(kPathEscape));
    return;
  }
  method_.assign(request.method_string());
  if (exchange.has_body()) {
    upload_ = Upload::Open;
    upload_buffer_.grow(2 * kChunk);
  }

  deadline_.expires_after(client_.config().deadline);
  deadline_.async_wait([ticket = lifeline_.ticket()](const boost::system::error_code& ec) {
    Forward* self = ticket.get();
    if (!ec && self) self->on_deadline();
  });
  do_request();
}

void Forward::do_request() {
  enter(Phase::AwaitingHead);
  if (const auto why = unusable_upstream(*current_)) {
    fail_exchange(Failure{*why, {}});
    return;
  }
  const UpstreamEndpoint endpoint = endpoint_of(*current_);
  const bool head_only = method_ == "HEAD";
  authority_of(*current_, authority_);
  request_target(*current_, target_);
  headers_.build(RequestFacts{.head = exchange_->request(),
                              .peer = exchange_->peer(),
                              .date = client_.date(),
                              .authority = authority_,
                              .strip_credentials = strip_credentials_});
  transfer_.start(UpstreamRequest{.host = endpoint.host,
                                  .authority = authority_,
                                  .port = endpoint.port,
                                  .method = method_,
                                  .target = target_,
                                  .fields = headers_.fields(),
                                  .head_only = head_only,
                                  .chunked_body = !head_only,
                                  .has_body = upload_ != Upload::None,
                                  .tls = endpoint.tls});
}

template <typename Result, typename Body>
Result Forward::guarded(Result refusal, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    give_up(e.what());
  } catch (...) {
    give_up({});
  }
  return refusal;
}

// A failure of the forward's own (a handler that threw) is decided here, where it starts: the
// exchange ends with it, and the transfer, stopped from inside its own call, hears no more.
void Forward::give_up(std::string_view why) noexcept {
  try {
    if (exchange_open()) conclude(Failure{FailureKind::Refused, std::string(why)});
  } catch (...) {
    // Nothing more can be said: the refusal the caller returns still ends the transfer, whose
    // end concludes the exchange.
  }
}

// The browser's body, pulled into the upload one chunk at a time.

UploadPull Forward::on_upload_wanted(std::span<char> room) noexcept {
  return guarded(UploadPull{UploadPull::Kind::Abort, 0}, [&] { return fill_upload(room); });
}

UploadPull Forward::fill_upload(std::span<char> room) {
  if (!exchange_open()) return {UploadPull::Kind::Abort, 0};
  if (upload_pos_ == upload_len_) {
    switch (upload_) {
      case Upload::None:
      case Upload::Ended:
        return {UploadPull::Kind::End, 0};
      case Upload::Failed:
        return {UploadPull::Kind::Abort, 0};
      case Upload::Open:
        do_read_body();
        pause_send();
        return {UploadPull::Kind::Pause, 0};
    }
  }
  const std::size_t n = std::min(room.size(), upload_len_ - upload_pos_);
  std::memcpy(room.data(), upload_buffer_.data() + upload_pos_, n);
  upload_pos_ += n;
  if (upload_pos_ == upload_len_ && !reading_) upload_pos_ = upload_len_ = 0;
  do_read_body();
  return {UploadPull::Kind::Data, n};
}

void Forward::do_read_body() {
  if (reading_ || upload_ != Upload::Open || !exchange_open()) return;
  if (upload_buffer_.size() - upload_len_ < kMinRead && upload_pos_ > 0) {
    std::memmove(upload_buffer_.data(), upload_buffer_.data() + upload_pos_,
                 upload_len_ - upload_pos_);
    upload_len_ -= upload_pos_;
    upload_pos_ = 0;
  }
  if (upload_buffer_.size() - upload_len_ < kMinRead) return;
  reading_ = true;
  exchange_->read_body(boost::asio::buffer(upload_buffer_.data() + upload_len_,
                                           upload_buffer_.size() - upload_len_));
}

void Forward::on_body_read(std::error_code ec, std::size_t n) {
  reading_ = false;
  if (!exchange_open() || upload_ != Upload::Open) return;
  if (ec) {
    // The browser's body failed: the exchange ends here, whatever the transfer was doing.
    upload_ = Upload::Failed;
    conclude(Failure{FailureKind::BrowserBody, ec.message()});
    return;
  } else if (n == 0) {
    upload_ = Upload::Ended;
  } else {
    upload_len_ += n;
  }
  do_read_body();
  // What has arrived goes up now; the engine goes on from the loop and takes whatever more has
  // arrived by then in the same send.
  resume_send();
}

void Forward::pause_send() {
  paused_.send = true;
}

void Forward::resume_send() {
  if (!paused_.send || !transfer_.active()) return;
  paused_.send = false;
  transfer_.set_paused(paused_);
}

void Forward::resume_receive() {
  if (!paused_.receive || !transfer_.active()) return;
  paused_.receive = false;
  transfer_.set_paused(paused_);
}

// The upstream's head.

bool Forward::on_upstream_head(const UpstreamHead& head) noexcept {
  return guarded(false, [&] { return take_head(head); });
}

bool Forward::take_head(const UpstreamHead& head) {
  if (phase_ != Phase::AwaitingHead) return false;
  if (wants_follow(head.status, location_of(head.fields))) {
    follow_status_ = head.status;
    enter(Phase::Following);
  } else {
    deliver_head(head);
  }
  return true;
}

bool Forward::wants_follow(unsigned status, std::optional<std::string_view> location) {
  if (!is_redirect_status(status) || !location || redirects_ >= kMaxRedirects) return false;
  // Repeating a request without the body it had would deliver a different request.
  if ((status == 307 || status == 308) && upload_ != Upload::None) return false;
  follow_to_ = resolve_location(*current_, *location);
  return follow_to_.has_value();
}

// The head crosses to the browser's connection as it came; the connection renders it under the
// header policy at once, and the body follows as it comes.
void Forward::deliver_head(const UpstreamHead& head) {
  enter(Phase::Relaying);
  exchange_->start_response(head.status, head.fields);
}

// From the loop: the transfer that ended is still inside its call to us, and starting the next
// request looks for a connection at once.
void Forward::follow_soon() {
  boost::asio::post(client_.context(), [ticket = lifeline_.ticket()] {
    Forward* self = ticket.get();
    if (self && self->phase_ == Phase::Following) self->do_follow();
  });
}

void Forward::do_follow() {
  if (crosses_origin(*current_, *follow_to_)) strip_credentials_ = true;
  if (becomes_get(follow_status_, method_)) method_.assign("GET");
  // The browser's body went with the first request; the follow-up has none.
  upload_ = Upload::None;
  upload_pos_ = upload_len_ = 0;
  current_ = std::move(follow_to_);
  follow_to_.reset();
  ++redirects_;
  do_request();
}

// The upstream's body, relayed chunk by chunk.

BodyTake Forward::on_upstream_body(std::string_view data) noexcept {
  return guarded(BodyTake::Refuse, [&] { return take_body(data); });
}

BodyTake Forward::take_body(std::string_view data) {
  if (phase_ == Phase::Following) return BodyTake::Taken;  // the body of a followed redirect
  if (phase_ != Phase::Relaying) return BodyTake::Refuse;
  if (data.empty()) return BodyTake::Taken;
  pending_.grow(std::max(kChunk, data.size()), pending_len_);
  if (pending_len_ + data.size() > pending_.size()) {
    paused_.receive = true;
    return BodyTake::Pause;
  }
  std::memcpy(pending_.data() + pending_len_, data.data(), data.size());
  pending_len_ += data.size();
  if (!writing_) write_soon();
  return BodyTake::Taken;
}

// The first bytes after a pause in writing go from the loop, once the engine's turn is over:
// the end of the answer often comes in the same read as its last bytes (the upstream wrote the
// head apart), and then bytes and end leave in one write rather than two.
void Forward::write_soon() {
  if (write_posted_) return;
  write_posted_ = true;
  boost::asio::post(client_.context(), [ticket = lifeline_.ticket()] {
    Forward* self = ticket.get();
    if (!self) return;
    self->write_posted_ = false;
    if (self->phase_ == Phase::Relaying && !self->writing_ && self->pending_len_ > 0) {
      self->do_write_pending();
    }
  });
}

void Forward::do_write_pending() {
  std::swap(out_, pending_);
  const std::size_t n = pending_len_;
  pending_len_ = 0;
  writing_ = true;
  exchange_->write_body(boost::asio::buffer(out_.data(), n));
}

// The upstream's body is complete: its last bytes and the end leave in one write.
void Forward::do_finish_with_pending() {
  std::swap(out_, pending_);
  const std::size_t n = pending_len_;
  pending_len_ = 0;
  enter(Phase::Finishing);
  writing_ = true;
  exchange_->finish(boost::asio::buffer(out_.data(), n));
}

void Forward::do_finish() {
  enter(Phase::Finishing);
  writing_ = true;
  exchange_->finish();
}

void Forward::on_written(std::error_code ec) {
  writing_ = false;
  switch (phase_) {
    case Phase::Finishing:
      end_exchange();
      return;
    case Phase::Relaying:
    case Phase::Draining:
    case Phase::Cutting:
      break;
    case Phase::Idle:
    case Phase::Answering:
    case Phase::AwaitingHead:
    case Phase::Following:
    case Phase::Ended:
      return;
  }
  if (ec) {
    fail_exchange(Failure{FailureKind::BrowserWrite, ec.message()});
    return;
  }
  write_next();
  if (phase_ == Phase::Relaying) resume_receive();
}

// What follows a completed write, or the end of the transfer while no write is outstanding.
void Forward::write_next() {
  if (pending_len_ > 0 && phase_ == Phase::Draining) {
    do_finish_with_pending();
  } else if (pending_len_ > 0) {
    do_write_pending();
  } else if (phase_ == Phase::Draining) {
    do_finish();
  } else if (phase_ == Phase::Cutting) {
    fail_exchange(failure_);
  }
}

// Ends.

void Forward::on_transfer_end(std::optional<Failure> failure) {
  paused_ = {};
  // A transfer that ends without a final head has failed.
  if (!failure && phase_ == Phase::AwaitingHead) failure = Failure{FailureKind::Incomplete, {}};
  conclude(std::move(failure));
}

// The transfer is over, successfully when there is no failure.
void Forward::conclude(std::optional<Failure> failure) {
  switch (phase_) {
    case Phase::Ended:
      recycle_if_unused();
      return;
    case Phase::Following:
      if (!failure) {
        follow_soon();
        return;
      }
      break;
    case Phase::Relaying:
      if (!failure) {
        enter(Phase::Draining);
        if (!writing_) write_next();
        return;
      }
      break;
    case Phase::AwaitingHead:
      break;
    case Phase::Idle:
    case Phase::Answering:
    case Phase::Draining:
    case Phase::Cutting:
    case Phase::Finishing:
      return;  // no transfer runs in these phases
  }
  if (phase_ == Phase::Relaying && (writing_ || pending_len_ > 0)) {
    // What the upstream did send still reaches the browser before the cut.
    stop_transfer();
    failure_ = std::move(*failure);
    enter(Phase::Cutting);
    if (!writing_) write_next();
    return;
  }
  fail_exchange(*failure);
}

void Forward::on_deadline() {
  switch (phase_) {
    case Phase::AwaitingHead:
    case Phase::Following:
      fail_exchange(Failure{FailureKind::HeadTimeout, {}});
      return;
    case Phase::Relaying:
    case Phase::Draining:
    case Phase::Cutting:
      fail_exchange(Failure{FailureKind::BodyTimeout, {}});
      return;
    case Phase::Idle:
    case Phase::Answering:
    case Phase::Finishing:  // every byte is written; only the final chunk is on its way
    case Phase::Ended:
      return;
  }
}

void Forward::answer_later(unsigned status, std::string text) {
  enter(Phase::Answering);
  boost::asio::post(client_.context(),
                    [ticket = lifeline_.ticket(), status, text = std::move(text)]() mutable {
                      Forward* self = ticket.get();
                      if (!self || self->phase_ != Phase::Answering) return;
                      http::Exchange& exchange = *self->exchange_;
                      self->end_exchange();
                      exchange.note_error(text);
                      exchange.respond(status, kPlainText, std::move(text));
                    });
}

void Forward::fail_exchange(const Failure& failure) {
  std::string text = failure_text(failure);
  const bool after_head = head_sent();
  http::Exchange& exchange = *exchange_;
  end_exchange();
  exchange.note_error(text);
  if (after_head) {
    exchange.fail(text);
  } else {
    exchange.respond(500, kPlainText, std::move(text));
  }
}

void Forward::end_exchange() {
  stop_transfer();
  enter(Phase::Ended);
  exchange_ = nullptr;
}

void Forward::stop_transfer() {
  deadline_.cancel();
  transfer_.cancel();
}

void Forward::on_cancelled() {
  if (exchange_open()) end_exchange();
  recycle_if_unused();
}

void Forward::on_listener_gone() {
  listener_alive_ = false;
  on_cancelled();
}

void Forward::recycle_if_unused() {
  if (phase_ != Phase::Ended || listener_alive_ || transfer_.active()) return;
  enter(Phase::Idle);
  current_.reset();
  client_.recycle(*this);
}

ForwardListener::~ForwardListener() {
  if (Forward* forward = forward_.get()) forward->on_listener_gone();
}

void ForwardListener::on_body_read(std::error_code ec, std::size_t n) {
  if (Forward* forward = forward_.get()) forward->on_body_read(ec, n);
}

void ForwardListener::on_written(std::error_code ec) {
  if (Forward* forward = forward_.get()) forward->on_written(ec);
}

void ForwardListener::on_cancelled() {
  if (Forward* forward = forward_.get()) forward->on_cancelled();
}

}  // namespace tvcr::forward
