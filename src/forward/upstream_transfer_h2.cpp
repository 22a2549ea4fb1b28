// The exchange as one stream of an HTTP/2 connection: the request's fields as over HTTP/1.1
// (less those HTTP/2 has no place for), the answer handed to the sink as the same head and body
// pieces an HTTP/1.1 answer gives.
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>

#include "forward/upstream_transfer.hpp"
#include "http/header_policy.hpp"

namespace tvcr::forward {

void UpstreamTransfer::open_stream(H2Connection& connection) {
  h2_fields_.clear();
  for (const HeadField& field : fields_) {
    if (http::sent_over_h2(field.name)) {
      h2_fields_.push_back(field);
    }
  }
  const H2Request request{.method = method_,
                          .scheme = "https",
                          .authority = authority_,
                          .path = target_,
                          .fields = h2_fields_,
                          .has_body = has_body_};
  step_ = Step::Exchanging;
  received_ = 0;
  replay_pos_ = 0;
  replay_pending_ = false;  // a stream takes what is kept through on_upload
  upload_waits_ = body_waits_ = false;
  // Whatever of the body goes on this stream is kept, within its bound, until the answer
  // starts: a stream the upstream refused is sent again on another connection.
  reused_ = true;
  const auto opened = connection.open(request, *this);
  switch (opened.result) {
    case H2Session::Open::Opened:
      h2_ = &connection;
      stream_ = opened.stream;
      return;
    case H2Session::Open::NotNow:
      step_ = Step::Resolving;
      acquire_connection();  // this one filled up meanwhile
      return;
    case H2Session::Open::BadRequest:
      fail(FailureKind::BadHeader);
      return;
  }
}

void UpstreamTransfer::on_head(const H2Head& head) {
  received_ = 1;  // the answer has begun: the request can no longer go again
  const std::uint64_t generation = generation_;
  const bool taken =
      sink_.on_upstream_head(UpstreamHead{.status = head.status, .fields = head.fields});
  if (!taken && generation == generation_) fail(FailureKind::Refused);
}

std::size_t UpstreamTransfer::on_body(std::span<const std::byte> bytes) {
  const std::uint64_t generation = generation_;
  const BodyTake take = sink_.on_upstream_body(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (generation != generation_) return 0;  // the sink ended the transfer
  switch (take) {
    case BodyTake::Taken:
      return bytes.size();
    case BodyTake::Pause:
      body_waits_ = true;  // resumed by set_paused
      return 0;
    case BodyTake::Refuse:
      break;
  }
  fail(FailureKind::Refused);
  return 0;
}

H2UploadPull UpstreamTransfer::on_upload(std::span<std::byte> room) {
  char* into = reinterpret_cast<char*>(room.data());
  if (replay_pos_ < replay_.size()) {
    // What went on a refused stream goes first.
    const std::size_t n = std::min(room.size(), replay_.size() - replay_pos_);
    std::memcpy(into, replay_.data() + replay_pos_, n);
    replay_pos_ += n;
    const bool all = replay_pos_ == replay_.size() && upload_ended_;
    return {all ? H2UploadPull::Kind::End : H2UploadPull::Kind::Data, n};
  }
  if (upload_ended_) return {H2UploadPull::Kind::End, 0};
  const UploadPull pull = pull_upload(std::span<char>(into, room.size()));
  switch (pull.kind) {
    case UploadPull::Kind::Data:
      replay_pos_ = replay_.size();  // what is kept has gone on this stream
      return {H2UploadPull::Kind::Data, pull.size};
    case UploadPull::Kind::End:
      return {H2UploadPull::Kind::End, 0};
    case UploadPull::Kind::Pause:
      upload_waits_ = true;  // resumed by set_paused
      break;
    case UploadPull::Kind::Abort:
      break;
  }
  return {H2UploadPull::Kind::NoneYet, 0};
}

void UpstreamTransfer::on_end(const H2StreamEnd& end) {
  h2_ = nullptr;
  switch (end.kind) {
    case H2StreamEnd::Kind::Complete:
      UpstreamTransfer::end(std::nullopt);
      return;
    case H2StreamEnd::Kind::Refused:
    case H2StreamEnd::Kind::ConnectionFailed: {
      const FailureKind kind = end.connecting ? FailureKind::Http2Connect : FailureKind::Http2;
      const Unanswered why = end.kind == H2StreamEnd::Kind::Refused ? Unanswered::NeverProcessed
                                                                    : Unanswered::MaybeProcessed;
      if (may_send_again(why)) return retry_stream();
      fail(kind, std::string(end.text));
      return;
    }
    case H2StreamEnd::Kind::Reset:
      fail(FailureKind::Http2, std::string(end.text));
      return;
    case H2StreamEnd::Kind::HeadTooLarge:
      fail(FailureKind::HeadTooLarge);
      return;
  }
}

// The request goes again, from the loop (this runs inside the session), on a connection with
// room for it.
void UpstreamTransfer::retry_stream() {
  replay_pos_ = 0;
  // Should the next connection speak HTTP/1.1, the kept body goes first there too.
  replay_pending_ = !replay_.empty() || upload_ended_;
  look_again();
}

void UpstreamTransfer::resume_stream() {
  // From the loop: set_paused may come from inside one of the session's calls.
  if (!paused_.send && upload_waits_) {
    upload_waits_ = false;
    boost::asio::post(pool_.context(), guard([this] {
                        if (h2_ != nullptr) h2_->resume_upload(stream_);
                      }));
  }
  if (!paused_.receive && body_waits_) {
    body_waits_ = false;
    boost::asio::post(pool_.context(), guard([this] {
                        if (h2_ != nullptr) h2_->resume_body(stream_);
                      }));
  }
}

void UpstreamTransfer::end_stream() {
  if (h2_ == nullptr) return;
  H2Connection* connection = h2_;
  h2_ = nullptr;
  connection->cancel(stream_);
}

}  // namespace tvcr::forward
