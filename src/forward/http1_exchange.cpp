// The exchange over HTTP/1.1: the request goes out on the acquirer's connection while the answer
// is read; the parser hands the answer to the sink itself.
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "core/sys_error.hpp"
#include "forward/response_headers.hpp"
#include "forward/upstream_transfer.hpp"

namespace tvcr::forward {

namespace {

namespace beast_http = boost::beast::http;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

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

constexpr std::uint16_t UpstreamTransfer::Http1Exchange::next_uploads(Upload from) {
  using U = Upload;
  switch (from) {
    case U::Head:
      return steps(U::Writing, U::WritingThenPause, U::WritingLast);
    case U::Ready:
      return steps(U::Writing, U::WritingLast, U::Paused);
    case U::Writing:
      return steps(U::Ready, U::Failed);
    case U::WritingThenPause:
      return steps(U::Paused, U::Writing, U::Failed);
    case U::WritingLast:
      return steps(U::Sent, U::Failed);
    case U::Paused:
      return steps(U::Ready);
    case U::Sent:
    case U::Failed:
      break;
  }
  return 0;
}

constexpr std::uint16_t UpstreamTransfer::Http1Exchange::next_answers(Answer from) {
  using A = Answer;
  switch (from) {
    case A::Waiting:
      return steps(A::Reading);
    case A::Reading:
      return steps(A::Paused, A::Done);
    case A::Paused:
      return steps(A::Reading);
    case A::Done:
      break;
  }
  return 0;
}

void UpstreamTransfer::Http1Exchange::enter(Upload next) {
  step_checked("upstream HTTP/1.1 upload", upload_, next, next_uploads(upload_));
}

void UpstreamTransfer::Http1Exchange::enter(Answer next) {
  step_checked("upstream HTTP/1.1 answer", answer_, next, next_answers(answer_));
}

void UpstreamTransfer::Http1Exchange::begin() {
  upload_ = Upload::Head;
  answer_ = Answer::Waiting;
  heard_ = false;
  send_error_.clear();
  parser_.emplace(t_.sink_, parsed_, kMaxHeadBytes, t_.head_only_);
  in_.grow(kMaxHeadBytes);
  in_begin_ = in_end_ = 0;
  build_head();
  const std::uint64_t epoch = t_.lifeline_.epoch();
  pump();
  // A request that went out whole is answered no sooner than it arrives: reading starts when
  // the write completes, a loop turn later, by when the answer is often there already and is
  // read at once. A request whose body still follows may be answered early: read now.
  if (epoch == t_.lifeline_.epoch() && upload_ != Upload::WritingLast) start_reading();
}

void UpstreamTransfer::Http1Exchange::build_head() {
  head_text_.assign(t_.method_);
  head_text_.push_back(' ');
  head_text_.append(t_.target_);
  head_text_.append(" HTTP/1.1\r\n");
  for (const HeadField& field : t_.fields_) {
    head_text_.append(field.name);
    head_text_.append(field.value.empty() ? ":" : ": ");
    head_text_.append(field.value);
    head_text_.append(kCrLf);
  }
  if (t_.chunked_body_) head_text_.append("transfer-encoding: chunked\r\n");
  head_text_.append(kCrLf);
}

std::size_t UpstreamTransfer::Http1Exchange::queue_chunk(std::size_t count, const char* data,
                                                         std::size_t size) {
  const std::string_view line = http::chunk_size_line(size_line_, size);
  out_[count++] = boost::asio::buffer(line.data(), line.size());
  out_[count++] = boost::asio::buffer(data, size);
  out_[count++] = boost::asio::buffer(kCrLf);
  return count;
}

// Writes what is due: the head first, then the body one chunk at a time as the sink has it. A
// request sent again has what went out before (and the end, if it had been given) after its
// head, as one chunk.
void UpstreamTransfer::Http1Exchange::pump() {
  std::size_t count = 0;
  Upload next = Upload::WritingLast;
  const Acquirer& acquirer = t_.acquirer_;
  const bool first = upload_ == Upload::Head;
  if (first) out_[count++] = boost::asio::buffer(head_text_);
  if (first && (!acquirer.replay().empty() || acquirer.upload_ended())) {
    const std::string_view replay = acquirer.replay();
    if (!replay.empty()) count = queue_chunk(count, replay.data(), replay.size());
    if (acquirer.upload_ended()) {
      out_[count++] = boost::asio::buffer(kLastChunk);
    } else {
      next = Upload::Writing;
    }
  } else if (t_.chunked_body_) {
    body_.grow(kChunk);
    const std::uint64_t epoch = t_.lifeline_.epoch();
    const UploadPull pull = t_.pull_upload(std::span<char>(body_.data(), kChunk), heard_);
    if (epoch != t_.lifeline_.epoch()) return;  // refused: the transfer is over
    switch (pull.kind) {
      case UploadPull::Kind::Abort:
        return;
      case UploadPull::Kind::Pause:
        next = Upload::WritingThenPause;
        break;
      case UploadPull::Kind::End:
        if (pull.size > 0) count = queue_chunk(count, body_.data(), pull.size);
        out_[count++] = boost::asio::buffer(kLastChunk);
        break;
      case UploadPull::Kind::Data:
        count = queue_chunk(count, body_.data(), pull.size);
        next = Upload::Writing;
        break;
    }
  }
  if (count == 0) return enter(Upload::Paused);
  enter(next);
  t_.acquirer_.connection().async_write(
      std::span<const boost::asio::const_buffer>(out_.data(), count),
      t_.guard([this](const boost::system::error_code& ec) { on_written(ec); }));
}

void UpstreamTransfer::Http1Exchange::on_written(const boost::system::error_code& ec) {
  if (ec) {
    // The answer may still come (an upstream that refuses a body answers and closes); the
    // read side decides, and reports this error if no answer came.
    enter(Upload::Failed);
    send_error_ = io_error_text(ec);
    start_reading();
    return;
  }
  switch (upload_) {
    case Upload::Writing:
      enter(Upload::Ready);
      start_reading();
      return pump();
    case Upload::WritingThenPause:
      enter(Upload::Paused);
      break;
    case Upload::WritingLast:
      enter(Upload::Sent);
      break;
    case Upload::Head:
    case Upload::Ready:
    case Upload::Paused:
    case Upload::Sent:
    case Upload::Failed:
      break;
  }
  start_reading();
}

void UpstreamTransfer::Http1Exchange::set_paused(Paused paused) {
  if (!paused.send && upload_ == Upload::WritingThenPause) {
    enter(Upload::Writing);  // the write in flight goes on with the next piece
  } else if (!paused.send && upload_ == Upload::Paused) {
    enter(Upload::Ready);
    boost::asio::post(t_.pool_.context(), t_.guard([this] {
      if (upload_ == Upload::Ready) pump();
    }));
  }
  if (!paused.receive && answer_ == Answer::Paused) {
    enter(Answer::Reading);
    boost::asio::post(t_.pool_.context(), t_.guard([this] {
      if (answer_ == Answer::Reading) parse();
    }));
  }
}

void UpstreamTransfer::Http1Exchange::start_reading() {
  if (answer_ != Answer::Waiting) return;
  enter(Answer::Reading);
  read_more();
}

// A read rather than a wait for readiness: Asio re-registers the socket with epoll for every
// wait, while a read that follows one which drained the socket just queues for the next event.
void UpstreamTransfer::Http1Exchange::read_more() {
  t_.acquirer_.connection().async_read_some(
      boost::asio::buffer(in_.data() + in_end_, in_.size() - in_end_),
      t_.guard([this](const boost::system::error_code& ec, std::size_t n) { on_read(ec, n); }));
}

void UpstreamTransfer::Http1Exchange::on_read(const boost::system::error_code& ec, std::size_t n) {
  if (ec) return on_read_failure(ec);
  in_end_ += n;
  heard_ = true;
  parse();
}

void UpstreamTransfer::Http1Exchange::parse() {
  while (in_begin_ < in_end_) {
    boost::system::error_code ec;
    const std::uint64_t epoch = t_.lifeline_.epoch();
    const std::size_t used =
        parser_->put(boost::asio::buffer(in_.data() + in_begin_, in_end_ - in_begin_), ec);
    if (epoch != t_.lifeline_.epoch()) return;  // the sink ended the transfer
    in_begin_ += used;
    switch (parser_->stop()) {
      case ResponseParser::Stop::Paused:
        parser_->clear_stop();
        return enter(Answer::Paused);
      case ResponseParser::Stop::Refused:
        return t_.fail(FailureKind::Refused);
      case ResponseParser::Stop::BadVersion:
        return t_.fail(FailureKind::BadVersion);
      case ResponseParser::Stop::None:
        break;
    }
    if (ec == beast_http::error::need_more) break;
    if (ec) return fail_parse(ec);
    if (parser_->is_done()) {
      if (parser_->status() >= 200) return complete();
      // An interim answer; the final follows.
      parser_.emplace(t_.sink_, parsed_, kMaxHeadBytes, t_.head_only_);
    }
  }
  if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_end_ == in_.size()) {
    // Beast takes a head, a chunk's size line or a trailer section only whole.
    return fail_parse(parser_->is_header_done() ? beast_http::error::bad_chunk
                                                : beast_http::error::header_limit);
  }
  read_more();
}

// After the head, the answer's body broke; before it, the head did.
void UpstreamTransfer::Http1Exchange::fail_parse(const boost::system::error_code& ec) {
  if (parser_->is_header_done()) return t_.fail(FailureKind::BadBody, ec.message());
  t_.fail(bad_head_kind(ec));
}

void UpstreamTransfer::Http1Exchange::on_read_failure(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof && parser_->is_header_done()) {
    // An answer without a length ends with the connection.
    boost::system::error_code eof_ec;
    parser_->put_eof(eof_ec);
    if (!eof_ec && parser_->is_done()) {
      enter(Answer::Done);
      t_.acquirer_.drop();
      return t_.end(std::nullopt);
    }
  }
  // Whether the upstream read the request before the connection ended cannot be known: a kept
  // connection it had already closed and one it closed after acting on the request look alike.
  if (t_.acquirer_.may_send_again(Resend::MaybeProcessed, heard_)) {
    return t_.acquirer_.send_again_fresh();
  }
  if (!heard_ && upload_ == Upload::Failed) {
    t_.fail(FailureKind::Send, std::move(send_error_));
  } else if (ec == boost::asio::error::eof) {
    t_.fail(FailureKind::Incomplete);
  } else {
    t_.fail(FailureKind::Receive, io_error_text(ec));
  }
}

void UpstreamTransfer::Http1Exchange::complete() {
  enter(Answer::Done);
  const bool clean = in_begin_ == in_end_;
  if (upload_ == Upload::Sent && parser_->keep_alive() && clean) {
    t_.acquirer_.give_back(parser_->bodiless() ? AnswerEnd::Bodiless : AnswerEnd::Framed);
  } else {
    // An answer complete before the request is whole: the rest of the body is not wanted, and
    // the connection cannot carry another exchange. Bytes read past the answer's end belong to
    // no request.
    if (upload_ == Upload::Sent && !clean) t_.pool_.unasked_bytes(t_.origin_);
    t_.acquirer_.drop();
  }
  t_.end(std::nullopt);
}

}  // namespace tvcr::forward
