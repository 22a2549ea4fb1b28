// The exchange as one stream of an HTTP/2 connection: the request's fields as over HTTP/1.1
// (less those HTTP/2 has no place for); the session speaks the seam's words, so the answer goes
// to the sink as it comes, and only what a resend needs is noted on the way.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>

#include "forward/upstream_transfer.hpp"
#include "http/header_policy.hpp"

namespace tvcr::forward {

constexpr std::uint16_t UpstreamTransfer::Http2Stream::next_phases(Phase from) {
  using P = Phase;
  switch (from) {
    case P::Idle:
      return steps(P::AwaitingHead);
    case P::AwaitingHead:
      return steps(P::Relaying, P::Idle);
    case P::Relaying:
      return steps(P::Idle);
  }
  return 0;
}

void UpstreamTransfer::Http2Stream::enter(Phase next) {
  step_checked("upstream HTTP/2 stream phase", phase_, next, next_phases(phase_));
}

H2Session::Open UpstreamTransfer::Http2Stream::open(H2Connection& connection) {
  fields_.clear();
  for (const HeadField& field : t_.fields_) {
    if (http::sent_over_h2(field.name)) {
      fields_.push_back(field);
    }
  }
  const H2Request request{.method = t_.method_,
                          .scheme = "https",
                          .authority = t_.authority_,
                          .path = t_.target_,
                          .fields = fields_,
                          .has_body = t_.has_body_};
  replay_pos_ = 0;
  upload_waits_ = body_waits_ = false;
  const auto opened = connection.open(request, *this);
  if (opened.result == H2Session::Open::Opened) {
    enter(Phase::AwaitingHead);
    connection_ = &connection;
    id_ = opened.stream;
  }
  return opened.result;
}

bool UpstreamTransfer::Http2Stream::on_upstream_head(const UpstreamHead& head) {
  enter(Phase::Relaying);  // the answer has begun: the request can no longer go again
  const std::uint64_t epoch = t_.lifeline_.epoch();
  const bool taken = t_.sink_.on_upstream_head(head);
  if (!taken && epoch == t_.lifeline_.epoch()) t_.fail(FailureKind::Refused);
  return taken;
}

BodyTake UpstreamTransfer::Http2Stream::on_upstream_body(std::string_view data) {
  const std::uint64_t epoch = t_.lifeline_.epoch();
  const BodyTake take = t_.sink_.on_upstream_body(data);
  if (epoch != t_.lifeline_.epoch()) return BodyTake::Refuse;  // the sink ended the transfer
  switch (take) {
    case BodyTake::Taken:
      break;
    case BodyTake::Pause:
      body_waits_ = true;  // resumed by set_paused
      break;
    case BodyTake::Refuse:
      t_.fail(FailureKind::Refused);
      break;
  }
  return take;
}

UploadPull UpstreamTransfer::Http2Stream::on_upload_wanted(std::span<char> room) {
  const std::string_view replay = t_.acquirer_.replay();
  if (replay_pos_ < replay.size()) {
    // What went on a refused stream goes first.
    const std::size_t n = std::min(room.size(), replay.size() - replay_pos_);
    std::memcpy(room.data(), replay.data() + replay_pos_, n);
    replay_pos_ += n;
    const bool all = replay_pos_ == replay.size() && t_.acquirer_.upload_ended();
    return {all ? UploadPull::Kind::End : UploadPull::Kind::Data, n};
  }
  if (t_.acquirer_.upload_ended()) return {UploadPull::Kind::End, 0};
  const UploadPull pull = t_.pull_upload(room, phase_ == Phase::Relaying);
  switch (pull.kind) {
    case UploadPull::Kind::Data:
    case UploadPull::Kind::End:
      replay_pos_ = t_.acquirer_.replay().size();  // what is kept has gone on this stream
      break;
    case UploadPull::Kind::Pause:
      upload_waits_ = true;  // resumed by set_paused
      break;
    case UploadPull::Kind::Abort:
      break;  // the transfer is over
  }
  return pull;
}

void UpstreamTransfer::Http2Stream::on_stream_end(std::optional<Failure> failure, Resend resend) {
  const bool answer_begun = phase_ == Phase::Relaying;
  connection_ = nullptr;
  enter(Phase::Idle);
  if (failure && t_.acquirer_.may_send_again(resend, answer_begun)) {
    // Again, from the loop (this runs inside the session), on a connection with room for it;
    // should that one speak HTTP/1.1, the kept body goes first there too.
    replay_pos_ = 0;
    return t_.acquirer_.look_again();
  }
  t_.end(std::move(failure));
}

void UpstreamTransfer::Http2Stream::set_paused(Paused paused) {
  // From the loop: set_paused may come from inside one of the session's calls.
  if (!paused.send && upload_waits_) {
    upload_waits_ = false;
    boost::asio::post(t_.pool_.context(), t_.guard([this] {
      if (connection_ != nullptr) connection_->resume_upload(id_);
    }));
  }
  if (!paused.receive && body_waits_) {
    body_waits_ = false;
    boost::asio::post(t_.pool_.context(), t_.guard([this] {
      if (connection_ != nullptr) connection_->resume_body(id_);
    }));
  }
}

void UpstreamTransfer::Http2Stream::cancel() {
  if (connection_ == nullptr) return;
  H2Connection* connection = connection_;
  connection_ = nullptr;
  enter(Phase::Idle);
  connection->cancel(id_);
}

}  // namespace tvcr::forward
