#include "forward/upstream_transfer.hpp"

#include <netdb.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>

#include "core/sys_error.hpp"
#include "forward/response_headers.hpp"

namespace tvcr::forward {

namespace {

using tcp = boost::asio::ip::tcp;
namespace beast_http = boost::beast::http;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// ALPN's wire form: each protocol name after its length.
constexpr std::string_view kAlpnOffer = "\x02h2\x08http/1.1";

// The resolver's own words for a failed look-up, as getaddrinfo gives them.
std::string resolver_text(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  int code = 0;
  if (ec == error::host_not_found) {
    code = EAI_NONAME;
  } else if (ec == error::host_not_found_try_again) {
    code = EAI_AGAIN;
  } else if (ec == error::no_recovery) {
    code = EAI_FAIL;
  } else if (ec == error::no_data) {
    code = EAI_NODATA;
  }
  return code != 0 ? std::string(::gai_strerror(code)) : ec.message();
}

// RFC 9110 9.2.2: the methods whose repetition has the same effect on the upstream as one send.
bool is_idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

// What was wrong with a head the parser refused.
FailureKind bad_head_kind(const boost::system::error_code& ec) {
  if (ec == beast_http::error::header_limit) return FailureKind::HeadTooLarge;
  if (ec == beast_http::error::bad_version) return FailureKind::BadVersion;
  if (ec == beast_http::error::bad_status || ec == beast_http::error::bad_reason) {
    return FailureKind::BadStatus;
  }
  return FailureKind::BadHeader;
}

}  // namespace

UpstreamTransfer::UpstreamTransfer(UpstreamPool& pool, TlsContext& tls, H2Connections& h2,
                                   Sink& sink, std::chrono::milliseconds connect_timeout)
    : pool_(pool),
      tls_context_(tls),
      h2_connections_(h2),
      sink_(sink),
      connect_timeout_(connect_timeout),
      resolver_(pool.context()),
      connect_timer_(pool.context()) {}

UpstreamTransfer::~UpstreamTransfer() {
  cancel();
}

void UpstreamTransfer::start(const UpstreamRequest& request, std::weak_ptr<void> owner) {
  cancel();
  ++generation_;
  owner_ = std::move(owner);
  host_.assign(request.host);
  authority_.assign(request.authority);
  port_ = request.port;
  tls_ = request.tls;
  has_body_ = request.has_body;
  // Cleartext and TLS connections to the same host and port are not interchangeable.
  origin_.assign(tls_ ? "https://" : "http://");
  origin_.append(host_);
  origin_.push_back(':');
  char digits[8];
  const auto end = std::to_chars(digits, std::end(digits), unsigned{port_}).ptr;
  origin_.append(digits, end);
  method_.assign(request.method);
  target_.assign(request.target);
  fields_ = request.fields;
  head_only_ = request.head_only;
  chunked_body_ = request.chunked_body;
  idempotent_ = is_idempotent(method_);
  resent_maybe_processed_ = false;
  upload_touched_ = false;
  upload_ended_ = false;
  replay_pending_ = false;
  attempts_ = 0;
  paused_ = {};
  send_ = Send::Head;
  recv_ = Recv::Waiting;
  writing_ = false;
  step_ = Step::Resolving;
  // From the loop, like every other call this transfer makes to its sink.
  boost::asio::post(pool_.context(), guard([this] { acquire_connection(); }));
}

// An HTTP/2 connection to the origin with room for a stream, else a kept connection, else a
// new one, else a place in line.
void UpstreamTransfer::acquire_connection() {
  if (tls_) {
    if (H2Connection* connection = h2_connections_.usable(origin_, has_body_)) {
      open_stream(*connection);
      return;
    }
    if (h2_connections_.wait_for_opening(origin_, *this)) {
      step_ = Step::AwaitingProtocol;
      return;
    }
  }
  if (auto pooled = pool_.take_idle(origin_)) {
    conn_ = std::move(pooled);
    holds_place_ = true;
    reused_ = true;
    begin_exchange();
    return;
  }
  if (pool_.reserve()) {
    holds_place_ = true;
    open_connection();
    return;
  }
  step_ = Step::Waiting;
  pool_.wait(*this);
}

void UpstreamTransfer::on_place_granted() {
  holds_place_ = true;
  step_ = Step::Resolving;
  boost::asio::post(pool_.context(), guard([this] { open_connection(); }));
}

void UpstreamTransfer::on_stream_room() {
  look_again();
}

// From the loop: the caller may be inside the pool, a connection or a session.
void UpstreamTransfer::look_again() {
  step_ = Step::Resolving;
  boost::asio::post(pool_.context(), guard([this] { acquire_connection(); }));
}

void UpstreamTransfer::on_connection_granted(ConnectionPtr pooled) {
  conn_ = std::move(pooled);
  holds_place_ = true;
  reused_ = true;
  step_ = Step::Exchanging;
  boost::asio::post(pool_.context(), guard([this] {
                      // Handed over straight from the last answer (or its quiet period), so it
                      // was not looked at in the pool; bytes may have come since.
                      switch (conn_->silent()) {
                        case Silence::Silent:
                          return begin_exchange();
                        case Silence::Unasked:
                          pool_.unasked_bytes(origin_);
                          break;
                        case Silence::Closed:
                          break;
                      }
                      close_socket();  // the place stays ours
                      open_connection();
                    }));
}

// Connecting.

void UpstreamTransfer::open_connection() {
  step_ = Step::Resolving;
  reused_ = false;
  if (tls_) h2_connections_.opening(origin_, this);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host_, ec);
  if (!ec) {
    endpoints_.assign(1, tcp::endpoint(address, port_));
    connect();
    return;
  }
  resolver_.async_resolve(
      host_, origin_.substr(origin_.rfind(':') + 1), tcp::resolver::numeric_service,
      guard([this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        on_resolved(ec, results);
      }));
}

void UpstreamTransfer::on_resolved(const boost::system::error_code& ec,
                                   const tcp::resolver::results_type& results) {
  if (ec) {
    fail(FailureKind::Resolve, resolver_text(ec));
    return;
  }
  endpoints_.clear();
  for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
  if (endpoints_.empty()) {
    fail(FailureKind::NoAddress);
    return;
  }
  connect();
}

void UpstreamTransfer::connect() {
  step_ = Step::Connecting;
  conn_ = std::make_unique<UpstreamConnection>(pool_.context());
  arm_connect_timer();
  boost::asio::async_connect(
      conn_->socket(), endpoints_.begin(), endpoints_.end(),
      guard([this](const boost::system::error_code& ec, auto) { on_connected(ec); }));
}

// Bounds connecting, and then the TLS handshake, each by the connect timeout.
void UpstreamTransfer::arm_connect_timer() {
  connect_timed_out_ = false;
  connect_timer_.expires_after(connect_timeout_);
  connect_timer_.async_wait(guard([this](const boost::system::error_code& ec) {
    if (ec || step_ != Step::Connecting || !conn_) return;
    connect_timed_out_ = true;
    conn_->close();
  }));
}

// A connect or handshake step has completed: whether the connect timer had ended it, in which
// case the transfer fails with `kind`.
bool UpstreamTransfer::ended_by_timer(FailureKind kind) {
  connect_timer_.cancel();
  if (!connect_timed_out_) return false;
  fail(kind);
  return true;
}

void UpstreamTransfer::on_connected(const boost::system::error_code& ec) {
  if (ended_by_timer(FailureKind::ConnectTimeout)) return;
  if (ec) {
    fail(FailureKind::Connect, io_error_text(ec));
    return;
  }
  boost::system::error_code ignored;
  conn_->socket().set_option(tcp::no_delay(true), ignored);
  conn_->socket().non_blocking(true, ignored);
  if (tls_) return start_tls();
  begin_exchange();
}

void UpstreamTransfer::on_origin_known() {
  look_again();
}

void UpstreamTransfer::start_tls() {
  SslPtr ssl = tls_context_.open(host_, origin_, kAlpnOffer);
  if (!ssl) {
    fail(FailureKind::Connect, "TLS setup failed: out of memory");
    return;
  }
  conn_->attach_tls(std::move(ssl));
  arm_connect_timer();
  conn_->async_handshake(guard([this](const boost::system::error_code& ec) { on_handshake(ec); }));
}

void UpstreamTransfer::on_handshake(const boost::system::error_code& ec) {
  if (ended_by_timer(FailureKind::HandshakeTimeout)) return;
  if (ec) {
    const bool os_failure =
        conn_->tls_error() == 0 && ec.category() == boost::system::system_category();
    fail(FailureKind::Connect, os_failure
                                   ? io_error_text(ec)
                                   : tls_failure_text(conn_->ssl(), host_, conn_->tls_error()));
    return;
  }
  if (conn_->alpn() == "h2") {
    // The connection, with its place in the pool, now carries HTTP/2 streams for everyone.
    holds_place_ = false;
    conn_->read_ahead();
    open_stream(h2_connections_.adopt(origin_, std::move(conn_), this));
    return;
  }
  h2_connections_.opened(this);  // those waiting for it look again (from the loop)
  begin_exchange();
}

// The exchange: the request goes out while the answer is read.

void UpstreamTransfer::begin_exchange() {
  step_ = Step::Exchanging;
  send_ = Send::Head;
  recv_ = Recv::Waiting;
  writing_ = false;
  received_ = 0;
  send_error_.clear();
  parser_.emplace(sink_, parsed_, kMaxHeadBytes, head_only_);
  in_.grow(kMaxHeadBytes);
  in_begin_ = in_end_ = 0;
  build_head();
  const std::uint64_t generation = generation_;
  pump_send();
  // A request that went out whole is answered no sooner than it arrives: reading starts when
  // the write completes, a loop turn later, by when the answer is often there already and is
  // read at once. A request whose body still follows may be answered early: read now.
  if (generation == generation_ && (!writing_ || after_write_ != Send::Done)) start_reading();
}

void UpstreamTransfer::start_reading() {
  if (recv_ != Recv::Waiting) return;
  recv_ = Recv::Reading;
  read_more();
}

void UpstreamTransfer::build_head() {
  head_text_.assign(method_);
  head_text_.push_back(' ');
  head_text_.append(target_);
  head_text_.append(" HTTP/1.1\r\n");
  for (const HeadField& field : fields_) {
    head_text_.append(field.name);
    head_text_.append(field.value.empty() ? ":" : ": ");
    head_text_.append(field.value);
    head_text_.append(kCrLf);
  }
  if (chunked_body_) head_text_.append("transfer-encoding: chunked\r\n");
  head_text_.append(kCrLf);
}

// Writes what is due: the head first, then the body one chunk at a time as the sink has it.
void UpstreamTransfer::pump_send() {
  std::size_t count = 0;
  if (send_ == Send::Head) out_[count++] = boost::asio::buffer(head_text_);
  Send next = Send::Done;
  if (replay_pending_) {
    count = queue_replay(count);
    next = upload_ended_ ? Send::Done : Send::Body;
  } else if (chunked_body_) {
    upload_.grow(kChunk);
    const std::uint64_t generation = generation_;
    const UploadPull pull = pull_upload(std::span<char>(upload_.data(), kChunk));
    if (generation != generation_) return;  // refused: the transfer is over
    switch (pull.kind) {
      case UploadPull::Kind::Abort:
        return;
      case UploadPull::Kind::Pause:
        next = Send::Paused;
        break;
      case UploadPull::Kind::End:
        if (pull.size > 0) {
          const std::string_view line = http::chunk_size_line(size_line_, pull.size);
          out_[count++] = boost::asio::buffer(line.data(), line.size());
          out_[count++] = boost::asio::buffer(upload_.data(), pull.size);
          out_[count++] = boost::asio::buffer(kCrLf);
        }
        out_[count++] = boost::asio::buffer(kLastChunk);
        break;
      case UploadPull::Kind::Data: {
        const std::string_view line = http::chunk_size_line(size_line_, pull.size);
        out_[count++] = boost::asio::buffer(line.data(), line.size());
        out_[count++] = boost::asio::buffer(upload_.data(), pull.size);
        out_[count++] = boost::asio::buffer(kCrLf);
        next = Send::Body;
        break;
      }
    }
  }
  if (count == 0) {
    send_ = next;
    return;
  }
  writing_ = true;
  after_write_ = next;
  send_ = next == Send::Paused ? Send::Paused : Send::Body;
  conn_->async_write(std::span<const boost::asio::const_buffer>(out_.data(), count),
                     guard([this](const boost::system::error_code& ec) { on_written(ec); }));
}

// One pull of the request body from the sink, for either protocol: what it gives is kept for
// a resend, its end remembered, and an abort ends the transfer (the sink knows why).
UploadPull UpstreamTransfer::pull_upload(std::span<char> room) {
  const std::uint64_t generation = generation_;
  const UploadPull pull = sink_.on_upload_wanted(room);
  if (generation != generation_) return {UploadPull::Kind::Abort, 0};
  switch (pull.kind) {
    case UploadPull::Kind::Abort:
      end(Failure{FailureKind::Refused, {}});
      break;
    case UploadPull::Kind::End:
      upload_ended_ = true;
      if (pull.size > 0) keep_for_replay(room.data(), pull.size);
      break;
    case UploadPull::Kind::Data:
      keep_for_replay(room.data(), pull.size);
      break;
    case UploadPull::Kind::Pause:
      break;
  }
  return pull;
}

// Body bytes that leave on a kept connection (or an HTTP/2 stream) before any answer byte came
// are kept, within a bound, so that the request can go again if the upstream turns out not to
// have taken it.
void UpstreamTransfer::keep_for_replay(const char* data, std::size_t n) {
  if (upload_touched_) return;
  if (!reused_ || received_ > 0 || replay_.size() + n > kReplayLimit) {
    upload_touched_ = true;
    replay_ = {};
    return;
  }
  replay_.append(data, n);
}

// What went out on the closed connection goes out as one chunk (and the end, if it had
// been given) after the head on the fresh one; `count` buffers are already queued.
std::size_t UpstreamTransfer::queue_replay(std::size_t count) {
  replay_pending_ = false;
  if (!replay_.empty()) {
    const std::string_view line = http::chunk_size_line(size_line_, replay_.size());
    out_[count++] = boost::asio::buffer(line.data(), line.size());
    out_[count++] = boost::asio::buffer(replay_);
    out_[count++] = boost::asio::buffer(kCrLf);
  }
  if (upload_ended_) out_[count++] = boost::asio::buffer(kLastChunk);
  return count;
}

void UpstreamTransfer::on_written(const boost::system::error_code& ec) {
  writing_ = false;
  if (ec) {
    // The answer may still come (an upstream that refuses a body answers and closes); the
    // read side decides, and reports this error if no answer came.
    send_ = Send::Failed;
    send_error_ = io_error_text(ec);
    start_reading();
    return;
  }
  send_ = after_write_;
  start_reading();
  switch (send_) {
    case Send::Body:
      pump_send();
      return;
    case Send::Done:
      if (recv_ == Recv::Done) on_response_complete();
      return;
    case Send::Head:
    case Send::Paused:
    case Send::Failed:
      return;
  }
}

void UpstreamTransfer::set_paused(Paused paused) {
  paused_ = paused;
  if (h2_ != nullptr) return resume_stream();
  if (step_ != Step::Exchanging) return;
  if (!paused.send && send_ == Send::Paused && writing_) {
    after_write_ = Send::Body;  // the write in flight goes on with the next piece
  } else if (!paused.send && send_ == Send::Paused) {
    send_ = Send::Body;
    boost::asio::post(pool_.context(), guard([this] {
                        if (send_ == Send::Body && !writing_) pump_send();
                      }));
  }
  if (!paused.receive && recv_ == Recv::Paused) {
    recv_ = Recv::Reading;
    boost::asio::post(pool_.context(), guard([this] {
                        if (recv_ == Recv::Reading) parse();
                      }));
  }
}

// A read rather than a wait for readiness: Asio re-registers the socket with epoll for every
// wait, while a read that follows one which drained the socket just queues for the next event.
void UpstreamTransfer::read_more() {
  conn_->async_read_some(
      boost::asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
      guard([this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); }));
}

void UpstreamTransfer::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    on_read_failure(ec);
    return;
  }
  in_end_ += n;
  received_ += n;
  parse();
}

void UpstreamTransfer::parse() {
  while (in_begin_ < in_end_) {
    boost::system::error_code ec;
    const std::uint64_t generation = generation_;
    const std::size_t used =
        parser_->put(boost::asio::buffer(in_.data() + in_begin_, in_end_ - in_begin_), ec);
    if (generation != generation_) return;  // the sink ended the transfer
    in_begin_ += used;
    switch (parser_->stop()) {
      case ResponseParser::Stop::Paused:
        parser_->clear_stop();
        recv_ = Recv::Paused;
        return;
      case ResponseParser::Stop::Refused:
        fail(FailureKind::Refused);
        return;
      case ResponseParser::Stop::BadVersion:
        fail(FailureKind::BadVersion);
        return;
      case ResponseParser::Stop::None:
        break;
    }
    if (ec == beast_http::error::need_more) break;
    if (ec) {
      fail_parse(ec);
      return;
    }
    if (parser_->is_done()) {
      if (parser_->status() >= 200) {
        on_response_complete();
        return;
      }
      parser_.emplace(sink_, parsed_, kMaxHeadBytes, head_only_);  // an interim answer
    }
  }
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_end_ == in_.size()) {
    // Beast takes a head, a chunk's size line or a trailer section only whole.
    fail_parse(parser_->is_header_done() ? beast_http::error::bad_chunk
                                         : beast_http::error::header_limit);
    return;
  }
  read_more();
}

// After the head, the answer's body broke; before it, the head did.
void UpstreamTransfer::fail_parse(const boost::system::error_code& ec) {
  if (parser_->is_header_done()) {
    fail(FailureKind::BadBody, ec.message());
  } else {
    fail(bad_head_kind(ec));
  }
}

void UpstreamTransfer::on_read_failure(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof && parser_->is_header_done()) {
    // An answer without a length ends with the connection.
    boost::system::error_code eof_ec;
    parser_->put_eof(eof_ec);
    if (!eof_ec && parser_->is_done()) {
      recv_ = Recv::Done;
      drop_connection();
      end(std::nullopt);
      return;
    }
  }
  // Whether the upstream read the request before the connection ended cannot be known: a kept
  // connection it had already closed and one it closed after acting on the request look alike.
  if (may_send_again(Resend::MaybeProcessed)) {
    retry();
    return;
  }
  if (received_ == 0 && send_ == Send::Failed) {
    fail(FailureKind::Send, std::move(send_error_));
  } else if (ec == boost::asio::error::eof) {
    fail(FailureKind::Incomplete);
  } else {
    fail(FailureKind::Receive, io_error_text(ec));
  }
}

void UpstreamTransfer::on_response_complete() {
  recv_ = Recv::Done;
  if (send_ == Send::Body || writing_) {
    // The answer is complete before the request: the rest of the body is not wanted, and the
    // connection cannot carry another exchange.
    drop_connection();
  } else if (send_ == Send::Done && parser_->keep_alive() && in_begin_ == in_end_) {
    if (conn_->tls() && !conn_->session_kept) {
      conn_->session_kept = true;
      tls_context_.remember(origin_, conn_->ssl());
    }
    pool_.give_back(origin_, std::move(conn_),
                    parser_->bodiless() ? AnswerEnd::Bodiless : AnswerEnd::Framed);
    holds_place_ = false;
  } else {
    // Bytes read past the answer's end belong to no request.
    if (send_ == Send::Done && in_begin_ != in_end_) pool_.unasked_bytes(origin_);
    drop_connection();
  }
  end(std::nullopt);
}

// Whether a request that got no answer goes again, with whatever of the browser's body had gone
// out: never once the answer has begun or body bytes went that are not kept. One the upstream
// never processed goes again up to kMaxAttempts times; one it may have processed goes again only
// when repeating it is harmless (RFC 9110 9.2.2, RFC 9113 8.7), and only once.
bool UpstreamTransfer::may_send_again(Resend why) {
  if (why == Resend::No || !reused_ || received_ > 0 || upload_touched_) return false;
  if (why == Resend::Unprocessed) return ++attempts_ < kMaxAttempts;
  if (!idempotent_ || resent_maybe_processed_) return false;
  resent_maybe_processed_ = true;
  return true;
}

void UpstreamTransfer::retry() {
  ++generation_;   // whatever is still queued for the old connection is not ours any more
  close_socket();  // the place stays ours
  replay_pending_ = !replay_.empty() || upload_ended_;
  open_connection();
}

void UpstreamTransfer::end(std::optional<Failure> failure) {
  cancel();
  sink_.on_transfer_end(std::move(failure));
}

void UpstreamTransfer::fail(FailureKind kind, std::string detail) {
  end(Failure{kind, std::move(detail)});
}

void UpstreamTransfer::fail_thrown(const char* what) {
  std::string detail;
  try {
    detail = what;
  } catch (...) {
    // Without the text rather than without the failure.
  }
  fail(FailureKind::Internal, std::move(detail));
}

void UpstreamTransfer::cancel() {
  if (step_ == Step::Idle) return;
  if (step_ == Step::Waiting) pool_.stop_waiting(*this);
  if (step_ == Step::AwaitingProtocol) h2_connections_.stop_waiting(*this);
  h2_connections_.opened(this);  // if it was opening a connection for others too
  end_stream();
  connect_timer_.cancel();
  resolver_.cancel();
  drop_connection();
  replay_ = {};
  step_ = Step::Idle;
  ++generation_;
}

void UpstreamTransfer::close_socket() {
  conn_.reset();  // closes it
}

void UpstreamTransfer::drop_connection() {
  close_socket();
  if (holds_place_) {
    holds_place_ = false;
    pool_.release();
  }
}

}  // namespace tvcr::forward
