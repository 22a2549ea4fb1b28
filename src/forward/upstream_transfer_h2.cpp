// The exchange as one stream of an HTTP/2 connection: the request's fields as over HTTP/1.1
// (less those HTTP/2 has no place for), the answer handed to the sink as the same head and body
// pieces an HTTP/1.1 answer gives.
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <cstring>

#include "forward/upstream_transfer.hpp"

namespace tvcr::forward {

void UpstreamTransfer::open_stream(H2Connection& connection) {
  h2_fields_.clear();
  for (const HeadField& field : fields_) {
    // TE is left out even as "trailers": nothing here reads an answer's trailers.
    if (!is_connection_specific(field.name) && !boost::beast::iequals(field.name, "te")) {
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

bool UpstreamTransfer::on_upstream_head(const UpstreamHead& head) {
  received_ = 1;  // the answer has begun: the request can no longer go again
  const std::uint64_t generation = generation_;
  const bool taken = sink_.on_upstream_head(head);
  if (!taken && generation == generation_) fail(FailureKind::Refused);
  return taken;
}

BodyTake UpstreamTransfer::on_upstream_body(std::string_view data) {
  const std::uint64_t generation = generation_;
  const BodyTake take = sink_.on_upstream_body(data);
  if (generation != generation_) return BodyTake::Refuse;  // the sink ended the transfer
  switch (take) {
    case BodyTake::Taken:
      break;
    case BodyTake::Pause:
      body_waits_ = true;  // resumed by set_paused
      break;
    case BodyTake::Refuse:
      fail(FailureKind::Refused);
      break;
  }
  return take;
}

UploadPull UpstreamTransfer::on_upload_wanted(std::span<char> room) {
  if (replay_pos_ < replay_.size()) {
    // What went on a refused stream goes first.
    const std::size_t n = std::min(room.size(), replay_.size() - replay_pos_);
    std::memcpy(room.data(), replay_.data() + replay_pos_, n);
    replay_pos_ += n;
    const bool all = replay_pos_ == replay_.size() && upload_ended_;
    return {all ? UploadPull::Kind::End : UploadPull::Kind::Data, n};
  }
  if (upload_ended_) return {UploadPull::Kind::End, 0};
  const UploadPull pull = pull_upload(room);
  switch (pull.kind) {
    case UploadPull::Kind::Data:
    case UploadPull::Kind::End:
      replay_pos_ = replay_.size();  // what is kept has gone on this stream
      break;
    case UploadPull::Kind::Pause:
      upload_waits_ = true;  // resumed by set_paused
      break;
    case UploadPull::Kind::Abort:
      break;  // the transfer is over
  }
  return pull;
}

void UpstreamTransfer::on_stream_end(std::optional<Failure> failure, Resend resend) {
  h2_ = nullptr;
  if (failure && may_send_again(resend)) return retry_stream();
  end(std::move(failure));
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
