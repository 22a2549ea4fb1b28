/*
 * Gates the handler's reads, writes and ending calls by phase before passing them to the wire, and
 * carries the wire's completions back to the listener. A streamed answer alternates between
 * Streaming and Writing, one write at a time, until finish; respond sends a whole answer instead.
 * Phases change before the wire or listener is called, so a nested call sees the new state. Ended
 * listeners wait in retired_ until release.
 */
#include "http/api_exchange.hpp"

#include "core/phase_table.hpp"

namespace tvcr::http {

std::uint16_t next_exchange_phases(ExchangePhase from) {
  using P = ExchangePhase;
  switch (from) {
    case P::Idle:
      return steps(P::Open);
    case P::Open:
      return steps(P::Streaming, P::Responding, P::Ended);
    case P::Streaming:
      return steps(P::Writing, P::Finishing, P::Ended);
    case P::Writing:
      return steps(P::Streaming, P::Ended);
    case P::Finishing:
    case P::Responding:
      return steps(P::Ended);
    case P::Ended:
      return steps(P::Idle);
  }
  return 0;
}

void ApiExchange::enter(ExchangePhase next) {
  step_checked("exchange phase", phase_, next, next_exchange_phases(phase_));
}

void ApiExchange::start(ExchangeWire& wire, ApiHandler& handler) {
  wire_ = &wire;
  // Wire and phase are set first because the handler may already answer inside its start.
  enter(ExchangePhase::Open);
  auto listener = handler.start(*this);
  // A handler that ended the exchange inside start (respond, fail) keeps no listener.
  if (open()) {
    listener_ = std::move(listener);
  } else if (listener) {
    retired_ = std::move(listener);
  }
}

void ApiExchange::retire() {
  // The check keeps an earlier retired listener alive: after respond, on_sent retires again with
  // listener_ empty, and an unguarded move would destroy the one in retired_.
  if (listener_) retired_ = std::move(listener_);
}

void ApiExchange::read_body(boost::asio::mutable_buffer into) {
  if (!open()) return;
  wire_->read_body(into, phase_ == ExchangePhase::Open);
}

void ApiExchange::on_body_read(std::error_code ec, std::size_t n) {
  if (open() && listener_) listener_->on_body_read(ec, n);
}

void ApiExchange::start_response(unsigned status, std::span<const HeadField> fields) {
  if (phase_ != ExchangePhase::Open) return;
  enter(ExchangePhase::Streaming);
  wire_->queue_head(status, fields);
}

void ApiExchange::write_body(boost::asio::const_buffer data) {
  if (phase_ != ExchangePhase::Streaming) return;
  enter(ExchangePhase::Writing);
  wire_->send(data, false);
}

void ApiExchange::finish(boost::asio::const_buffer last) {
  if (phase_ != ExchangePhase::Streaming) return;
  enter(ExchangePhase::Finishing);
  wire_->send(last, true);
}

void ApiExchange::on_sent() {
  switch (phase_) {
    case ExchangePhase::Writing:
      // Back to Streaming before the callback, so the listener can call write_body or finish from
      // on_written; in Writing both would be ignored.
      enter(ExchangePhase::Streaming);
      if (listener_) listener_->on_written({});
      return;
    case ExchangePhase::Finishing:
      // The listener's last call, made with the exchange already ended.
      enter(ExchangePhase::Ended);
      if (listener_) listener_->on_written({});
      break;
    case ExchangePhase::Responding:
      enter(ExchangePhase::Ended);
      break;
    // A completion arriving after fail or cancel finds Ended and stops here.
    default:
      return;
  }
  retire();
  wire_->exchange_done();
}

void ApiExchange::fail(std::string_view error) {
  if (!open()) return;
  enter(ExchangePhase::Ended);
  retire();
  // Closing inside the handler's call is safe: the handler has let go of the exchange and no
  // listener remains to hear of it.
  wire_->cut(error);
}

void ApiExchange::respond(unsigned status, std::string_view content_type, std::string body) {
  if (phase_ != ExchangePhase::Open) return;
  // With the listener gone first, no on_written follows the answer.
  retire();
  enter(ExchangePhase::Responding);
  wire_->send_answer(status, content_type, std::move(body));
}

void ApiExchange::note_error(std::string debug_form) {
  if (open()) wire_->note_error(std::move(debug_form));
}

std::unique_ptr<ExchangeListener> ApiExchange::cancel() {
  // Idle has no step to Ended, so it is left alone.
  if (phase_ != ExchangePhase::Idle && phase_ != ExchangePhase::Ended) {
    enter(ExchangePhase::Ended);
  }
  return std::move(listener_);
}

void ApiExchange::release() {
  listener_.reset();
  retired_.reset();
  wire_ = nullptr;
  if (phase_ == ExchangePhase::Idle) return;
  // Idle is reachable only from Ended, so a release in Streaming steps through Ended first.
  if (phase_ != ExchangePhase::Ended) enter(ExchangePhase::Ended);
  enter(ExchangePhase::Idle);
}

}  // namespace tvcr::http
