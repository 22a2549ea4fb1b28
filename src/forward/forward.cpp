#include "forward/forward.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <iterator>

#include "core/fatal.hpp"
#include "forward/client.hpp"
#include "forward/failure.hpp"
#include "forward/redirect.hpp"
#include "forward/upstream_target.hpp"

namespace tvcr::forward {

namespace {

// Bytes of one body chunk in each direction; two chunks each way bound the memory of a forward
// whatever the sizes of the bodies.
constexpr std::size_t kChunk = 64 * 1024;
// The browser's body is read ahead while libcurl sends what came before, as long as this much
// room is left in the upload buffer (a read into less would cost more calls than it saves).
constexpr std::size_t kMinRead = 16 * 1024;
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kPathEscape = "Bad Request: the path leaves /api/v1/";

// Marks a stretch of code that libcurl called; libcurl must not be re-entered from it.
class InCurl {
 public:
  explicit InCurl(int& depth) : depth_(depth) { ++depth_; }
  ~InCurl() { --depth_; }
  InCurl(const InCurl&) = delete;
  InCurl& operator=(const InCurl&) = delete;

 private:
  int& depth_;
};

bool alpn_is_h2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return false;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &protocol, &length);
  return length == 2 && std::memcmp(protocol, "h2", 2) == 0;
}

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
      easy_(curl_easy_init()),
      deadline_(client.context()),
      plain_(client.pool(), client.tls(), client.h2(), *this, client.config().connect_timeout) {
  if (easy_ == nullptr) fatal("cannot create an upstream transfer", "curl_easy_init failed");
  const ClientConfig& config = client.config();
  curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Forward::on_header_line);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Forward::on_body_data);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Forward::on_upload_room);
  curl_easy_setopt(easy_, CURLOPT_READDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &Forward::on_request_ready);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Forward::on_rewind);
  curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(config.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(config.max_idle.count()));
  curl_easy_setopt(easy_, CURLOPT_MAXLIFETIME_CONN, static_cast<long>(config.max_lifetime.count()));
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // The upstream is reached directly; this also spares libcurl a look at the proxy variables of
  // the environment on every transfer (an empty no-proxy list spares the look at no_proxy).
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, curl_off_t{-1});
  // Trust exactly the built-in roots: no CA file or directory of the system.
  curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &TrustStore::install);
  curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, &client.trust());
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
}

Forward::~Forward() {
  if (in_multi_) client_.multi().remove(easy_);
  curl_easy_cleanup(easy_);
}

// Phases.

void Forward::enter(Phase next) {
  using P = Phase;
  bool allowed = false;
  switch (phase_) {
    case P::Idle:
      allowed = next == P::Answering || next == P::AwaitingHead;
      break;
    case P::Answering:
      allowed = next == P::Ended;
      break;
    case P::AwaitingHead:
      allowed = next == P::Following || next == P::Relaying || next == P::Ended;
      break;
    case P::Following:
      allowed = next == P::AwaitingHead || next == P::Ended;
      break;
    case P::Relaying:
      allowed = next == P::Draining || next == P::Cutting || next == P::Ended;
      break;
    case P::Draining:
      allowed = next == P::Finishing || next == P::Ended;
      break;
    case P::Cutting:
    case P::Finishing:
      allowed = next == P::Ended;
      break;
    case P::Ended:
      allowed = next == P::Idle;
      break;
  }
  if (!allowed) {
    fatal("forward phase", fmt::format("no transition from {} to {}", static_cast<int>(phase_),
                                       static_cast<int>(next)));
  }
  phase_ = next;
}

bool Forward::head_sent() const {
  return phase_ == Phase::Relaying || phase_ == Phase::Draining || phase_ == Phase::Cutting ||
         phase_ == Phase::Finishing;
}

bool Forward::exchange_open() const {
  return phase_ != Phase::Idle && phase_ != Phase::Ended;
}

void Forward::start(http::Exchange& exchange) {
  ++generation_;
  exchange_ = &exchange;
  listener_alive_ = true;
  paused_ = 0;
  redirects_ = 0;
  strip_credentials_ = false;
  follow_to_.reset();
  upload_ = Upload::None;
  reading_ = false;
  upload_pos_ = upload_len_ = 0;
  body_error_.clear();
  refused_.reset();
  failure_.clear();
  writing_ = false;
  pending_len_ = 0;

  if (const auto why = client_.unusable()) {
    answer_later(500, *why);
    return;
  }
  const http::RequestHead& request = exchange.request();
  current_ = upstream_url(client_.upstream(), std::string_view(request.target()));
  if (!current_) {
    answer_later(400, kPathEscape);
    return;
  }
  method_.assign(request.method_string());
  if (exchange.has_body()) {
    upload_ = Upload::Open;
    upload_buffer_.grow(2 * kChunk);
  }

  deadline_.expires_after(client_.config().deadline);
  deadline_.async_wait(
      [weak = weak_from_this(), generation = generation_](const boost::system::error_code& ec) {
        if (ec) return;
        const auto self = weak.lock();
        if (self && generation == self->generation_) self->on_deadline();
      });
  do_request();
}

void Forward::do_request() {
  enter(Phase::AwaitingHead);
  upload_given_ = 0;
  if (const auto why = unusable_upstream(*current_)) {
    fail_exchange(std::string(*why));
    return;
  }
  tls_ = current_->scheme() == "https" || current_->scheme() == "wss";
  const bool head_only = method_ == "HEAD";
  authority_of(*current_, authority_);
  headers_.build(RequestFacts{.head = exchange_->request(),
                              .peer = exchange_->peer(),
                              .date = client_.date(),
                              .authority = authority_,
                              .chunked_body = !head_only,
                              .strip_credentials = strip_credentials_});
  const bool own =
      tls_ ? client_.config().tls == Tls::Own : client_.config().cleartext == Cleartext::Own;
  if (own) {
    do_plain_request(head_only);
  } else {
    do_curl_request(head_only);
  }
}

// HTTP/1.1 spoken by ourselves: its cost per request is a fraction of libcurl's.
void Forward::do_plain_request(bool head_only) {
  route_ = Route::Plain;
  url_text_.assign(current_->path());
  if (const auto query = current_->query()) {
    url_text_.push_back('?');
    url_text_.append(*query);
  }
  std::string_view host = current_->host();
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  headers_.use_http1();
  plain_.start(PlainRequest{.host = host,
                            .authority = authority_,
                            .port = current_->port().value_or(tls_ ? 443 : 80),
                            .method = method_,
                            .target = url_text_,
                            .lines = headers_.list(),
                            .head_only = head_only,
                            .chunked_body = !head_only,
                            .tls = tls_},
               weak_from_this());
}

void Forward::do_curl_request(bool head_only) {
  route_ = Route::Curl;
  curl_url_text(*current_, url_text_);
  error_buffer_[0] = '\0';
  curl_easy_setopt(easy_, CURLOPT_URL, url_text_.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                   tls_ ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, tls_ ? 1L : 0L);
  if (head_only) {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    // An upload of unknown size: the body goes out chunked, empty when there is none.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.list());
  in_multi_ = true;
  client_.multi().add(easy_);
}

template <typename Result, typename Body>
Result Forward::guarded(Result refusal, Body&& body) noexcept {
  InCurl in_curl(in_curl_);
  try {
    return body();
  } catch (const std::exception& e) {
    refuse(e.what());
  } catch (...) {
    refuse("unexpected failure in the upstream transfer");
  }
  return refusal;
}

void Forward::refuse(std::string_view why) noexcept {
  if (refused_) return;
  try {
    refused_.emplace(why);
  } catch (...) {
    refused_.emplace();  // without the text rather than without the failure
  }
}

int Forward::on_request_ready(void* self, char*, char*, int remote_port, int local_port) noexcept {
  auto& forward = *static_cast<Forward*>(self);
  return forward.guarded(int{CURL_PREREQFUNC_ABORT}, [&] {
    if (forward.tls_ && alpn_is_h2(forward.easy_)) {
      forward.headers_.use_http2();
    } else {
      forward.headers_.use_http1();
      forward.client_.multi().refuse_unclean_reuse(local_port, remote_port);
    }
    return int{CURL_PREREQFUNC_OK};
  });
}

// libcurl sends a request again when a pooled connection turns out to be closed, and first
// asks to start the body over: possible only while none of it has gone.
int Forward::on_rewind(void* self, curl_off_t offset, int origin) noexcept {
  const auto& forward = *static_cast<Forward*>(self);
  const bool untouched = offset == 0 && origin == SEEK_SET && forward.upload_given_ == 0;
  return untouched ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

// The browser's body, pulled into the upload one chunk at a time.

std::size_t Forward::on_upload_room(char* into, std::size_t size, std::size_t n,
                                    void* self) noexcept {
  auto& forward = *static_cast<Forward*>(self);
  return forward.guarded(std::size_t{CURL_READFUNC_ABORT},
                         [&] { return forward.fill_upload(into, size * n); });
}

std::size_t Forward::fill_upload(char* into, std::size_t room) {
  if (!exchange_open()) return CURL_READFUNC_ABORT;
  if (upload_pos_ == upload_len_) {
    switch (upload_) {
      case Upload::None:
      case Upload::Ended:
        return 0;
      case Upload::Failed:
        return CURL_READFUNC_ABORT;
      case Upload::Open:
        do_read_body();
        pause(CURLPAUSE_SEND);
        return CURL_READFUNC_PAUSE;
    }
  }
  const std::size_t n = std::min(room, upload_len_ - upload_pos_);
  std::memcpy(into, upload_buffer_.data() + upload_pos_, n);
  upload_given_ += n;
  upload_pos_ += n;
  if (upload_pos_ == upload_len_ && !reading_) upload_pos_ = upload_len_ = 0;
  do_read_body();
  return n;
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
    upload_ = Upload::Failed;
    body_error_ = ec.message();
  } else if (n == 0) {
    upload_ = Upload::Ended;
  } else {
    upload_len_ += n;
  }
  do_read_body();
  // What has arrived goes up now; libcurl runs on a later turn and takes whatever more has
  // arrived by then in the same send.
  resume(CURLPAUSE_SEND);
}

void Forward::pause(int bits) {
  paused_ |= bits;
}

void Forward::resume(int bits) {
  if ((paused_ & bits) == 0 || !transfer_active()) return;
  paused_ &= ~bits;
  apply_pause();
}

void Forward::apply_pause() {
  if (route_ == Route::Plain) {
    plain_.set_paused(paused_);  // goes on from the loop
    return;
  }
  if (in_curl_ > 0) {
    boost::asio::post(client_.context(), [weak = weak_from_this(), generation = generation_] {
      const auto self = weak.lock();
      if (self && generation == self->generation_ && self->in_multi_) self->apply_pause();
    });
    return;
  }
  curl_easy_pause(easy_, paused_);
}

// The same calls from our own cleartext transfers.

std::size_t Forward::on_upstream_head_line(std::string_view line) noexcept {
  return guarded(std::size_t{0}, [&] { return take_header_line(line); });
}

std::size_t Forward::on_upstream_body(const char* data, std::size_t n) noexcept {
  return guarded(n == 0 ? std::size_t{1} : std::size_t{0}, [&] { return take_body_data(data, n); });
}

std::size_t Forward::on_upload_wanted(char* into, std::size_t room) noexcept {
  return guarded(std::size_t{CURL_READFUNC_ABORT}, [&] { return fill_upload(into, room); });
}

// The upstream's head.

std::size_t Forward::on_header_line(char* data, std::size_t size, std::size_t n,
                                    void* self) noexcept {
  auto& forward = *static_cast<Forward*>(self);
  return forward.guarded(
      std::size_t{0}, [&] { return forward.take_header_line(std::string_view(data, size * n)); });
}

std::size_t Forward::take_header_line(std::string_view line) {
  switch (phase_) {
    case Phase::AwaitingHead:
      break;
    case Phase::Following:
    case Phase::Relaying:
    case Phase::Draining:
      return line.size();  // trailers, not relayed
    case Phase::Idle:
    case Phase::Answering:
    case Phase::Cutting:
    case Phase::Finishing:
    case Phase::Ended:
      return 0;
  }
  switch (head_.feed(line)) {
    case ResponseHeadBuilder::Line::Malformed:
      refuse("invalid Header provided");
      return 0;
    case ResponseHeadBuilder::Line::TooLarge:
      refuse("message head is too large");
      return 0;
    case ResponseHeadBuilder::Line::Status:
    case ResponseHeadBuilder::Line::Field:
      return line.size();
    case ResponseHeadBuilder::Line::End:
      break;
  }
  if (head_.interim()) return line.size();
  if (wants_follow(head_.status(), head_.location())) {
    follow_status_ = head_.status();
    enter(Phase::Following);
  } else {
    deliver_head();
  }
  return line.size();
}

bool Forward::wants_follow(unsigned status, std::optional<std::string_view> location) {
  if (!is_redirect_status(status) || !location || redirects_ >= kMaxRedirects) return false;
  // Repeating a request without the body it had would deliver a different request.
  if ((status == 307 || status == 308) && upload_ != Upload::None) return false;
  follow_to_ = resolve_location(*current_, *location);
  return follow_to_.has_value();
}

void Forward::deliver_head() {
  enter(Phase::Relaying);
  writing_ = true;
  exchange_->start_response(std::move(head_.head()));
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

std::size_t Forward::on_body_data(char* data, std::size_t size, std::size_t n,
                                  void* self) noexcept {
  auto& forward = *static_cast<Forward*>(self);
  const std::size_t total = size * n;
  // Any count other than the total fails the transfer.
  return forward.guarded(total == 0 ? std::size_t{1} : std::size_t{0},
                         [&] { return forward.take_body_data(data, total); });
}

std::size_t Forward::take_body_data(const char* data, std::size_t n) {
  if (phase_ == Phase::Following) return n;  // the body of a redirect that is followed
  if (phase_ != Phase::Relaying || n == 0) return 0;
  pending_.grow(std::max(kChunk, n), pending_len_);
  if (pending_len_ + n > pending_.size()) {
    pause(CURLPAUSE_RECV);
    return CURL_WRITEFUNC_PAUSE;
  }
  std::memcpy(pending_.data() + pending_len_, data, n);
  pending_len_ += n;
  if (!writing_) do_write_pending();
  return n;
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
    fail_exchange(ec.message());
    return;
  }
  write_next();
  if (phase_ == Phase::Relaying) resume(CURLPAUSE_RECV);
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

void Forward::on_transfer_done(CURLcode result) {
  client_.multi().remove(easy_);
  in_multi_ = false;
  paused_ = 0;
  std::optional<std::string> failure;
  // A transfer that ends without a final head has failed, whatever libcurl says.
  if (result != CURLE_OK || phase_ == Phase::AwaitingHead) failure = failure_of(result);
  conclude(std::move(failure));
}

void Forward::on_transfer_end(End end, const std::string& text) {
  paused_ = 0;
  std::optional<std::string> failure;
  switch (end) {
    case End::Complete:
      if (phase_ == Phase::AwaitingHead) failure = "message is incomplete";
      break;
    case End::Refused:
      if (refused_ && !refused_->empty()) {
        failure = *refused_;
      } else if (upload_ == Upload::Failed) {
        failure = body_error_;
      } else {
        failure = "unexpected failure in the upstream transfer";
      }
      break;
    case End::Failed:
      failure = text;
      break;
  }
  conclude(std::move(failure));
}

// The transfer is over, successfully when there is no failure.
void Forward::conclude(std::optional<std::string> failure) {
  switch (phase_) {
    case Phase::Ended:
      recycle_if_unused();
      return;
    case Phase::Following:
      if (!failure) {
        do_follow();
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
      return;  // not in the multi handle in these phases
  }
  std::string text = std::move(*failure);
  if (phase_ == Phase::Relaying && (writing_ || pending_len_ > 0)) {
    // What the upstream did send still reaches the browser before the cut.
    stop_transfer();
    failure_ = std::move(text);
    enter(Phase::Cutting);
    if (!writing_) write_next();
    return;
  }
  fail_exchange(text);
}

std::string Forward::failure_of(CURLcode result) {
  if (refused_ && result != CURLE_OK) {
    return refused_->empty() ? std::string(curl_easy_strerror(result)) : *refused_;
  }
  if (upload_ == Upload::Failed &&
      (result == CURLE_ABORTED_BY_CALLBACK || result == CURLE_READ_ERROR)) {
    return body_error_;
  }
  if (result == CURLE_OK) return "message is incomplete";
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  curl_off_t connect_time = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
  // On loopback the connect time can round to zero; a request on the wire settles it.
  long request_bytes = 0;
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
  return failure_text(FailureFacts{.code = result,
                                   .os_errno = os_errno,
                                   .detail = error_buffer_,
                                   .connected = connect_time > 0 || request_bytes > 0});
}

void Forward::on_deadline() {
  switch (phase_) {
    case Phase::AwaitingHead:
    case Phase::Following:
      fail_exchange(std::string(kHeadTimeout));
      return;
    case Phase::Relaying:
    case Phase::Draining:
    case Phase::Cutting:
      fail_exchange(std::string(kBodyTimeout));
      return;
    case Phase::Idle:
    case Phase::Answering:
    case Phase::Finishing:  // every byte is written; only the final chunk is on its way
    case Phase::Ended:
      return;
  }
}

void Forward::answer_later(unsigned status, std::string_view text) {
  enter(Phase::Answering);
  boost::asio::post(
      client_.context(), [weak = weak_from_this(), generation = generation_, status, text] {
        const auto self = weak.lock();
        if (!self || generation != self->generation_ || self->phase_ != Phase::Answering) {
          return;
        }
        http::Exchange& exchange = *self->exchange_;
        self->end_exchange();
        exchange.note_error(std::string(text));
        exchange.respond(status, kPlainText, std::string(text));
      });
}

void Forward::fail_exchange(const std::string& text) {
  const bool after_head = head_sent();
  http::Exchange& exchange = *exchange_;
  end_exchange();
  exchange.note_error(text);
  if (after_head) {
    exchange.fail(text);
  } else {
    exchange.respond(500, kPlainText, text);
  }
}

void Forward::end_exchange() {
  stop_transfer();
  enter(Phase::Ended);
  exchange_ = nullptr;
}

void Forward::stop_transfer() {
  deadline_.cancel();
  plain_.cancel();
  if (!in_multi_) return;
  if (in_curl_ > 0) {
    // Removing a handle from inside its own callback is not allowed; the callbacks refuse
    // further data once the exchange is gone, and the handle goes on the next turn.
    boost::asio::post(client_.context(), [weak = weak_from_this(), generation = generation_] {
      const auto self = weak.lock();
      if (!self || generation != self->generation_ || !self->in_multi_) return;
      self->client_.multi().remove(self->easy_);
      self->in_multi_ = false;
      self->recycle_if_unused();
    });
    return;
  }
  client_.multi().remove(easy_);
  in_multi_ = false;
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
  if (phase_ != Phase::Ended || listener_alive_ || transfer_active()) return;
  enter(Phase::Idle);
  current_.reset();
  client_.recycle(*this);
}

ForwardListener::~ForwardListener() {
  if (auto forward = forward_.lock()) forward->on_listener_gone();
}

void ForwardListener::on_body_read(std::error_code ec, std::size_t n) {
  if (auto forward = forward_.lock()) forward->on_body_read(ec, n);
}

void ForwardListener::on_written(std::error_code ec) {
  if (auto forward = forward_.lock()) forward->on_written(ec);
}

void ForwardListener::on_cancelled() {
  if (auto forward = forward_.lock()) forward->on_cancelled();
}

}  // namespace tvcr::forward
