// The transfer's face toward the forward, and its acquirer: what carries the exchange, and
// whether the request goes again.
#include "forward/upstream_transfer.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <iterator>
#include <utility>

#include "core/fatal.hpp"
#include "core/sys_error.hpp"

namespace tvcr::forward {

namespace {

using tcp = boost::asio::ip::tcp;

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

}  // namespace

UpstreamTransfer::UpstreamTransfer(UpstreamPool& pool, TlsContext& tls, H2Connections& h2,
                                   Sink& sink, std::chrono::milliseconds connect_timeout)
    : pool_(pool),
      tls_context_(tls),
      h2_connections_(h2),
      sink_(sink),
      acquirer_(*this, connect_timeout),
      http1_(*this),
      stream_(*this) {}

UpstreamTransfer::~UpstreamTransfer() {
  cancel();
}

void UpstreamTransfer::start(const UpstreamRequest& request) {
  cancel();
  lifeline_.next_epoch();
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
  paused_ = {};
  acquirer_.start();
}

void UpstreamTransfer::set_paused(Paused paused) {
  paused_ = paused;
  if (stream_.is_open()) return stream_.set_paused(paused);
  if (acquirer_.phase() == Acquirer::Phase::Carrying) http1_.set_paused(paused);
}

void UpstreamTransfer::cancel() {
  if (acquirer_.phase() == Acquirer::Phase::Idle) return;
  stream_.cancel();
  acquirer_.stop();
  lifeline_.next_epoch();
}

UploadPull UpstreamTransfer::pull_upload(std::span<char> room, bool answer_begun) {
  const std::uint64_t epoch = lifeline_.epoch();
  const UploadPull pull = sink_.on_upload_wanted(room);
  if (epoch != lifeline_.epoch()) return {UploadPull::Kind::Abort, 0};
  switch (pull.kind) {
    case UploadPull::Kind::Abort:
      end(Failure{FailureKind::Refused, {}});
      break;
    case UploadPull::Kind::End:
      acquirer_.note_upload_end();
      if (pull.size > 0) acquirer_.keep(room.first(pull.size), answer_begun);
      break;
    case UploadPull::Kind::Data:
      acquirer_.keep(room.first(pull.size), answer_begun);
      break;
    case UploadPull::Kind::Pause:
      break;
  }
  return pull;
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

// The acquirer.

constexpr std::uint16_t UpstreamTransfer::Acquirer::next_phases(Phase from) {
  using P = Phase;
  std::uint16_t to = steps(P::Idle);
  switch (from) {
    case P::Idle:
      return steps(P::Looking);
    case P::Looking:
      return to | steps(P::AwaitingPlace, P::AwaitingProtocol, P::Resolving, P::Carrying);
    case P::AwaitingPlace:
      return to | steps(P::PlaceGranted, P::Granted, P::Looking);
    case P::AwaitingProtocol:
      return to | steps(P::Looking);
    case P::PlaceGranted:
      return to | steps(P::Resolving);
    case P::Granted:
      return to | steps(P::Carrying, P::Resolving);
    case P::Resolving:
      return to | steps(P::Connecting);
    case P::Connecting:
      return to | steps(P::Handshaking, P::Carrying, P::TimedOut);
    case P::Handshaking:
      return to | steps(P::Looking, P::Carrying, P::TimedOut);
    case P::TimedOut:
      return to;
    case P::Carrying:
      return to | steps(P::Looking, P::Resolving);
  }
  return 0;
}

void UpstreamTransfer::Acquirer::enter(Phase next) {
  step_checked("upstream acquirer phase", phase_, next, next_phases(phase_));
}

UpstreamTransfer::Acquirer::Acquirer(UpstreamTransfer& transfer,
                                     std::chrono::milliseconds connect_timeout)
    : t_(transfer),
      connect_timeout_(connect_timeout),
      resolver_(transfer.pool_.context()),
      connect_timer_(transfer.pool_.context()) {}

void UpstreamTransfer::Acquirer::start() {
  carrier_ = Carrier::None;
  attempts_ = 0;
  resent_maybe_processed_ = false;
  replay_lost_ = false;
  upload_ended_ = false;
  enter(Phase::Looking);
  // At once: the request goes out in the turn that read it, where a kept connection or an
  // HTTP/2 stream is at hand. Guarded as a handler is, so a throw fails only this transfer.
  t_.guard([this] { acquire(); })();
}

void UpstreamTransfer::Acquirer::stop() {
  if (phase_ == Phase::AwaitingPlace) t_.pool_.stop_waiting(*this);
  if (phase_ == Phase::AwaitingProtocol) t_.h2_connections_.stop_waiting(*this);
  t_.h2_connections_.opened(this);  // if it was opening a connection for others too
  connect_timer_.cancel();
  resolver_.cancel();
  drop();
  replay_ = {};
  enter(Phase::Idle);
}

std::string_view UpstreamTransfer::Acquirer::wanted_origin() const {
  return t_.origin_;
}

// An HTTP/2 connection to the origin with room for a stream, else a kept connection, else a
// new one, else a place in line.
void UpstreamTransfer::Acquirer::acquire() {
  if (t_.tls_) {
    if (H2Connection* connection = t_.h2_connections_.usable(t_.origin_, t_.has_body_)) {
      return carry_stream(*connection);
    }
    if (t_.h2_connections_.wait_for_opening(t_.origin_, *this)) {
      return enter(Phase::AwaitingProtocol);
    }
  }
  if (auto pooled = t_.pool_.take_idle(t_.origin_)) {
    conn_ = std::move(pooled);
    holds_place_ = true;
    return carry(Carrier::Kept);
  }
  if (t_.pool_.reserve()) {
    holds_place_ = true;
    return open_connection();
  }
  enter(Phase::AwaitingPlace);
  t_.pool_.wait(*this);
}

void UpstreamTransfer::Acquirer::carry(Carrier carrier) {
  carrier_ = carrier;
  enter(Phase::Carrying);
  t_.http1_.begin();
}

void UpstreamTransfer::Acquirer::carry_stream(H2Connection& connection) {
  // Whatever of the body goes on the stream is kept, within its bound, until the answer starts:
  // a stream the upstream refused is sent again on another connection.
  carrier_ = Carrier::Stream;
  switch (t_.stream_.open(connection)) {
    case H2Session::Open::Opened:
      return enter(Phase::Carrying);
    case H2Session::Open::NotNow:
      return acquire();  // this one filled up meanwhile
    case H2Session::Open::BadRequest:
      return t_.fail(FailureKind::BadHeader);
  }
}

void UpstreamTransfer::Acquirer::on_place_granted() {
  holds_place_ = true;
  enter(Phase::PlaceGranted);
  boost::asio::post(t_.pool_.context(), t_.guard([this] { open_connection(); }));
}

void UpstreamTransfer::Acquirer::on_connection_granted(ConnectionPtr pooled) {
  conn_ = std::move(pooled);
  holds_place_ = true;
  enter(Phase::Granted);
  boost::asio::post(t_.pool_.context(), t_.guard([this] {
    // Handed over straight from the last answer (or its quiet period), so it
    // was not looked at in the pool; bytes may have come since.
    switch (conn_->silent()) {
      case Silence::Silent:
        return carry(Carrier::Kept);
      case Silence::Unasked:
        t_.pool_.unasked_bytes(t_.origin_);
        break;
      case Silence::Closed:
        break;
    }
    conn_.reset();  // closes it; the place stays ours
    open_connection();
  }));
}

void UpstreamTransfer::Acquirer::on_stream_room() {
  look_again();
}

void UpstreamTransfer::Acquirer::on_origin_known() {
  look_again();
}

// From the loop: the caller may be inside the pool, a connection or a session.
void UpstreamTransfer::Acquirer::look_again() {
  enter(Phase::Looking);
  boost::asio::post(t_.pool_.context(), t_.guard([this] { acquire(); }));
}

void UpstreamTransfer::Acquirer::open_connection() {
  enter(Phase::Resolving);
  if (t_.tls_) t_.h2_connections_.opening(t_.origin_, this);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(t_.host_, ec);
  if (!ec) {
    endpoints_.assign(1, tcp::endpoint(address, t_.port_));
    connect();
    return;
  }
  const std::string_view origin = t_.origin_;
  resolver_.async_resolve(
      t_.host_, origin.substr(origin.rfind(':') + 1), tcp::resolver::numeric_service,
      t_.guard([this](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        on_resolved(ec, results);
      }));
}

void UpstreamTransfer::Acquirer::on_resolved(const boost::system::error_code& ec,
                                             const tcp::resolver::results_type& results) {
  if (ec) return t_.fail(FailureKind::Resolve, resolver_text(ec));
  endpoints_.clear();
  for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
  if (endpoints_.empty()) return t_.fail(FailureKind::NoAddress);
  connect();
}

void UpstreamTransfer::Acquirer::connect() {
  enter(Phase::Connecting);
  conn_ = std::make_unique<UpstreamConnection>(t_.pool_.context());
  arm_connect_timer();
  boost::asio::async_connect(
      conn_->socket(), endpoints_.begin(), endpoints_.end(),
      t_.guard([this](const boost::system::error_code& ec, auto) { on_connected(ec); }));
}

// Bounds connecting, and then the TLS handshake, each by the connect timeout.
void UpstreamTransfer::Acquirer::arm_connect_timer() {
  connect_timer_.expires_after(connect_timeout_);
  connect_timer_.async_wait(t_.guard([this](const boost::system::error_code& ec) {
    if (ec || (phase_ != Phase::Connecting && phase_ != Phase::Handshaking) || !conn_) return;
    enter(Phase::TimedOut);
    conn_->close();
  }));
}

void UpstreamTransfer::Acquirer::on_connected(const boost::system::error_code& ec) {
  connect_timer_.cancel();
  if (phase_ == Phase::TimedOut) return t_.fail(FailureKind::ConnectTimeout);
  if (ec) return t_.fail(FailureKind::Connect, io_error_text(ec));
  boost::system::error_code ignored;
  conn_->socket().set_option(tcp::no_delay(true), ignored);
  conn_->socket().non_blocking(true, ignored);
  if (t_.tls_) return start_tls();
  carry(Carrier::Fresh);
}

void UpstreamTransfer::Acquirer::start_tls() {
  SslPtr ssl = t_.tls_context_.open(t_.host_, t_.origin_, kAlpnOffer);
  if (!ssl) return t_.fail(FailureKind::Connect, "TLS setup failed: out of memory");
  conn_->attach_tls(std::move(ssl));
  enter(Phase::Handshaking);
  arm_connect_timer();
  conn_->async_handshake(
      t_.guard([this](const boost::system::error_code& ec) { on_handshake(ec); }));
}

void UpstreamTransfer::Acquirer::on_handshake(const boost::system::error_code& ec) {
  connect_timer_.cancel();
  if (phase_ == Phase::TimedOut) return t_.fail(FailureKind::HandshakeTimeout);
  if (ec) {
    const bool os_failure =
        conn_->tls_error() == 0 && ec.category() == boost::system::system_category();
    return t_.fail(FailureKind::Connect,
                   os_failure ? io_error_text(ec)
                              : tls_failure_text(conn_->ssl(), t_.host_, conn_->tls_error()));
  }
  if (conn_->alpn() == "h2") {
    // The connection, with its place in the pool, now carries HTTP/2 streams for everyone.
    holds_place_ = false;
    conn_->read_ahead();
    enter(Phase::Looking);
    return carry_stream(t_.h2_connections_.adopt(t_.origin_, std::move(conn_), this));
  }
  t_.h2_connections_.opened(this);  // those waiting for it look again (from the loop)
  carry(Carrier::Fresh);
}

void UpstreamTransfer::Acquirer::give_back(AnswerEnd end) {
  if (conn_->tls() && !conn_->session_kept) {
    conn_->session_kept = true;
    t_.tls_context_.remember(t_.origin_, conn_->ssl());
  }
  t_.pool_.give_back(t_.origin_, std::move(conn_), end);
  holds_place_ = false;
}

void UpstreamTransfer::Acquirer::drop() {
  conn_.reset();  // closes it
  if (holds_place_) {
    holds_place_ = false;
    t_.pool_.release();
  }
}

void UpstreamTransfer::Acquirer::keep(std::span<const char> bytes, bool answer_begun) {
  if (replay_lost_) return;
  const bool may_go_again = carrier_ == Carrier::Kept || carrier_ == Carrier::Stream;
  if (!may_go_again || answer_begun || replay_.size() + bytes.size() > kReplayLimit) {
    replay_lost_ = true;
    replay_ = {};
    return;
  }
  replay_.append(bytes.data(), bytes.size());
}

bool UpstreamTransfer::Acquirer::may_send_again(Resend why, bool answer_begun) {
  const bool may_go_again = carrier_ == Carrier::Kept || carrier_ == Carrier::Stream;
  if (why == Resend::No || !may_go_again || answer_begun || replay_lost_) return false;
  if (why == Resend::Unprocessed) return ++attempts_ < kMaxAttempts;
  if (!t_.idempotent_ || resent_maybe_processed_) return false;
  resent_maybe_processed_ = true;
  return true;
}

void UpstreamTransfer::Acquirer::send_again_fresh() {
  t_.lifeline_
      .next_epoch();  // whatever is still queued for the old connection is not ours any more
  conn_.reset();      // closes it; the place stays ours
  open_connection();
}

}  // namespace tvcr::forward
