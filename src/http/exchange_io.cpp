// The connection as the wire of an API exchange: request body out of the codec, a streamed
// answer in, completions always delivered from the event loop.
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>

#include "http/connection.hpp"
#include "http/header_policy.hpp"
#include "http/request_rules.hpp"
#include "http/worker.hpp"
#include "log/log.hpp"

namespace tvcr::http {

namespace bh = boost::beast::http;

boost::asio::io_context& Connection::context() {
  return worker_.context();
}

const RequestHead& Connection::request() const {
  // Asked after the request ended: an empty head rather than a dangling one.
  static const RequestHead kNone;
  return request_ && request_->codec.active() ? request_->codec.head() : kNone;
}

std::optional<boost::asio::ip::address> Connection::peer() const {
  return boost::asio::ip::address(boost::asio::ip::address_v4(peer_ipv4_));
}

bool Connection::exchange_open() const {
  // Also inside ApiHandler::start, before the exchange holds the listener.
  return state_ == State::Serving && request_ && request_->phase() == Phase::Exchanging &&
         request_->exchange.open();
}

void Connection::start_exchange() {
  request_->enter(Phase::Exchanging);
  request_->status = 0;
  request_->framing = Framing::None;
  request_->exchange.start(*this, worker_.app().api());
  // While the handler waits for the upstream the browser's socket stays watched.
  if (exchange_open() && request_->exchange.has_listener()) do_wait_readable();
}

void Connection::read_body(boost::asio::mutable_buffer into, bool first) {
  if (!exchange_open() || request_->body() == BodyRead::Reading) return;
  if (request_->body() == BodyRead::Unread && first) {
    // The first read while nothing is answered: the client may wait for an invitation.
    want_body(BodyRead::Reading);
  } else {
    request_->enter_body(BodyRead::Reading);
  }
  request_->body_target = into;
  // Parsing may end the connection; that must not happen inside the handler's call.
  post_for_request([this] {
    if (exchange_open()) pump_body();
  });
}

void Connection::pump_body() {
  if (request_->body() != BodyRead::Reading) return;
  for (;;) {
    if (request_->codec.body_done()) return deliver_body_read({}, 0);
    if (begin_ < end_) {
      const auto r = request_->codec.read_body(buffer_.get() + begin_, end_ - begin_,
                                               static_cast<char*>(request_->body_target.data()),
                                               request_->body_target.size());
      begin_ += r.used;
      if (r.outcome == RequestCodec::Outcome::Failed) {
        // Never read to its end, so the connection closes after the answer.
        return deliver_body_read(std::make_error_code(std::errc::bad_message), 0);
      }
      if (r.stored > 0) return deliver_body_read({}, r.stored);
      if (r.used > 0 || r.outcome != RequestCodec::Outcome::NeedMore) continue;
    }
    if (!receive()) return;
  }
}

// While the forwarder is not reading the body (it waits for the upstream, or the body has
// ended), the socket is still watched: a browser that leaves ends the exchange at once, so
// that a request not yet sent upstream never goes and one awaiting its answer is cancelled.
// Bytes that come meanwhile (the rest of the body, or a pipelined request) are kept in the
// read buffer for later; once it is full the watch pauses until they are taken (receive reads
// nothing into a full buffer and, with no body read under way, arms no wait).
void Connection::watch_client() {
  // Bytes read: more may follow, or the end; either way the socket is watched again.
  if (receive()) do_wait_readable();
}

void Connection::deliver_body_read(std::error_code ec, std::size_t n) {
  // Always reached from the loop (a posted read_body or a readable socket).
  request_->enter_body(BodyRead::Idle);
  if (!exchange_open()) return;
  request_->exchange.on_body_read(ec, n);
  // The forwarder may not ask for more for a while (or the body has ended): the browser's
  // socket stays watched meanwhile.
  if (exchange_open() && request_->body() != BodyRead::Reading) do_wait_readable();
}

void Connection::queue_head(unsigned status, std::span<const HeadField> fields) {
  // A relayed body is of unknown length: chunked, or until the close for HTTP/1.0, which has
  // no chunks.
  Framing framing = Framing::Chunked;
  if (!answer_carries_body(status, request().method() == bh::verb::head)) {
    framing = Framing::None;
  } else if (request().version() == 10) {
    framing = Framing::UntilClose;
  }
  std::string& lines = worker_.fields_scratch();
  lines.clear();
  std::string_view date;
  for (const HeadField& f : fields) {
    switch (relayed_as(f.name, f.value)) {
      case RelayedAs::Dropped:
        break;
      case RelayedAs::Field:
        lines.append(f.name).append(": ").append(f.value).append("\r\n");
        break;
      case RelayedAs::Date:
        if (date.empty()) date = f.value;
        break;
    }
  }
  HeadSpec spec;
  spec.status = status;
  spec.fields = lines;
  spec.framing = framing;
  // An answer that comes while the browser is still uploading says "close": what is left of
  // the body is not read to its end.
  request_->api_head.clear();
  begin_head(request_->api_head, spec, date.empty() ? worker_.date() : date);
}

void Connection::send(boost::asio::const_buffer data, bool last) {
  request_->writes.clear();
  // The held head leaves with the first body bytes or the end (held while not empty; emptied
  // once its write completed).
  queue(request_->api_head.data(), request_->api_head.size(), false, false);
  if (data.size() > 0) queue_body(data);
  if (last && request_->framing == Framing::Chunked) queue("0\r\n\r\n", 5, false, false);
  start_write();
}

void Connection::queue_body(boost::asio::const_buffer data) {
  const auto* bytes = static_cast<const char*>(data.data());
  const std::size_t size = data.size();
  switch (request_->framing) {
    case Framing::None:
      break;
    case Framing::Chunked: {
      const std::string_view line = chunk_size_line(request_->chunk_head, size);
      queue(line.data(), line.size(), false, false);
      queue(bytes, size, false, true);
      queue("\r\n", 2, false, false);
      break;
    }
    case Framing::Length:  // never relayed: the length of a relayed body is not known
    case Framing::UntilClose:
      queue(bytes, size, false, true);
      break;
  }
}

void Connection::cut(std::string_view error) {
  log::error(log::target::http_server, "Response payload stream error: {}", error);
  if (request_->error.empty()) request_->error = error;
  request_->enter(Phase::Ended);
  end_body();
  on_client_gone();
}

void Connection::send_answer(unsigned status, std::string_view content_type, std::string body) {
  end_body();
  request_->api_body = std::move(body);
  // The worker's scratch, as for a relayed head: a Content-Type line outgrows a short string.
  std::string& fields = worker_.fields_scratch();
  fields.clear();
  if (is_safe_header_text(content_type)) {
    fields.append("Content-Type: ").append(content_type).append("\r\n");
  }
  HeadSpec spec;
  spec.status = status;
  spec.fields = fields;
  spec.framing = status_has_body(status) ? Framing::Length : Framing::None;
  spec.content_length = request_->api_body.size();
  std::string& out = worker_.head_scratch();
  out.clear();
  begin_head(out, spec, worker_.date());
  request_->writes.clear();
  queue(out.data(), out.size(), true, false);
  if (answer_carries_body(status, request().method() == bh::verb::head)) {
    queue(request_->api_body.data(), request_->api_body.size(), false, true);
  }
  start_write();
}

void Connection::note_error(std::string debug_form) {
  request_->error = std::move(debug_form);
}

void Connection::on_api_flushed() {
  if (phase() != Phase::Exchanging) return;  // the exchange ended meanwhile
  request_->api_head.clear();
  request_->exchange.on_sent();
}

void Connection::exchange_done() {
  if (state_ != State::Serving) return;
  request_->enter(Phase::Ended);
  end_body();
  request_->api_body = {};
  // Whether the connection stays: keeps_alive, from the body read so far and the framing.
  finish_response();
}

}  // namespace tvcr::http
