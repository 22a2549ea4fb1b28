// The exchange as one stream of an HTTP/2 connection: the request's fields from the same lines
// as over HTTP/1.1 (less those HTTP/2 has no place for), the answer handed to the sink as the
// head lines and body pieces an HTTP/1.1 answer would give.
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstring>
#include <iterator>

#include "forward/plain_transfer.hpp"

namespace tvcr::forward {

namespace {

constexpr std::string_view kCrLf = "\r\n";
// A request the upstream refuses this often (each time on another connection) fails with the
// last refusal's text.
constexpr unsigned kMaxAttempts = 5;

// Fields that belong to one HTTP/1.1 connection, or that HTTP/2 carries otherwise: the Host
// becomes the URL's authority, the body is framed by the protocol.
bool left_out_of_http2(std::string_view name) {
  for (std::string_view dropped : {"host", "connection", "keep-alive", "proxy-connection",
                                   "transfer-encoding", "upgrade", "te"}) {
    if (boost::beast::iequals(name, dropped)) return true;
  }
  return false;
}

}  // namespace

void PlainTransfer::open_stream(H2Connection& connection) {
  h2_fields_.clear();
  for (const curl_slist* node = lines_; node != nullptr; node = node->next) {
    const std::string_view line(node->data);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // "name;" stands for the header with an empty value.
      if (line.ends_with(';')) h2_fields_.push_back({line.substr(0, line.size() - 1), {}});
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // "name:" with nothing after it stands for "do not send this header".
    if (value.empty()) continue;
    const std::string_view name = line.substr(0, colon);
    if (!left_out_of_http2(name)) h2_fields_.push_back({name, value});
  }
  const H2Request request{.method = method_,
                          .scheme = "https",
                          .authority = authority_,
                          .path = target_,
                          .fields = h2_fields_,
                          .has_body = chunked_body_};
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
      end(Sink::End::Failed, "invalid Header provided");
      return;
  }
}

void PlainTransfer::on_head(const H2Head& head) {
  received_ = 1;  // the answer has begun: the request can no longer go again
  const std::uint64_t generation = generation_;
  char status[32] = "HTTP/2 ";
  char* end = std::to_chars(status + 7, std::end(status) - 2, head.status).ptr;
  *end++ = '\r';
  *end++ = '\n';
  auto take = [&](std::string_view line) {
    return sink_.on_upstream_head_line(line) == line.size() && generation == generation_;
  };
  if (!take(std::string_view(status, static_cast<std::size_t>(end - status)))) {
    if (generation == generation_) PlainTransfer::end(Sink::End::Refused, {});
    return;
  }
  for (const H2Field& field : head.fields) {
    head_line_.assign(field.name);
    head_line_.append(": ");
    head_line_.append(field.value);
    head_line_.append(kCrLf);
    if (!take(head_line_)) {
      if (generation == generation_) PlainTransfer::end(Sink::End::Refused, {});
      return;
    }
  }
  if (!take(kCrLf) && generation == generation_) PlainTransfer::end(Sink::End::Refused, {});
}

std::size_t PlainTransfer::on_body(std::span<const std::byte> bytes) {
  const std::uint64_t generation = generation_;
  const std::size_t taken =
      sink_.on_upstream_body(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (generation != generation_) return 0;  // the sink ended the transfer
  if (taken == bytes.size()) return taken;
  if (taken == CURL_WRITEFUNC_PAUSE) {
    body_waits_ = true;  // resumed by set_paused
    return 0;
  }
  end(Sink::End::Refused, {});
  return 0;
}

H2UploadPull PlainTransfer::on_upload(std::span<std::byte> room) {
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
  const std::uint64_t generation = generation_;
  const std::size_t got = sink_.on_upload_wanted(into, room.size());
  if (generation != generation_) return {H2UploadPull::Kind::NoneYet, 0};
  if (got == CURL_READFUNC_ABORT) {
    end(Sink::End::Refused, {});
    return {H2UploadPull::Kind::NoneYet, 0};
  }
  if (got == CURL_READFUNC_PAUSE) {
    upload_waits_ = true;  // resumed by set_paused
    return {H2UploadPull::Kind::NoneYet, 0};
  }
  if (got == 0) {
    upload_ended_ = true;
    return {H2UploadPull::Kind::End, 0};
  }
  keep_for_replay(into, got);
  replay_pos_ = replay_.size();  // what is kept has gone on this stream
  return {H2UploadPull::Kind::Data, got};
}

void PlainTransfer::on_end(const H2StreamEnd& end) {
  h2_ = nullptr;
  switch (end.kind) {
    case H2StreamEnd::Kind::Complete:
      PlainTransfer::end(Sink::End::Complete, {});
      return;
    case H2StreamEnd::Kind::Refused:
    case H2StreamEnd::Kind::ConnectionFailed:
      if (received_ == 0 && can_retry()) return retry_stream(end.text);
      PlainTransfer::end(Sink::End::Failed, std::string(end.text));
      return;
    case H2StreamEnd::Kind::Reset:
      PlainTransfer::end(Sink::End::Failed, std::string(end.text));
      return;
    case H2StreamEnd::Kind::HeadTooLarge:
      PlainTransfer::end(Sink::End::Failed, "message head is too large");
      return;
  }
}

// A stream the upstream never processed goes again, from the loop (this runs inside the
// session), on a connection with room for it.
void PlainTransfer::retry_stream(std::string_view why) {
  if (++attempts_ >= kMaxAttempts) {
    end(Sink::End::Failed, std::string(why));
    return;
  }
  replay_pos_ = 0;
  // Should the next connection speak HTTP/1.1, the kept body goes first there too.
  replay_pending_ = !replay_.empty() || upload_ended_;
  step_ = Step::Resolving;
  boost::asio::post(pool_.context(), guard([this] { acquire_connection(); }));
}

void PlainTransfer::resume_stream(int paused) {
  // From the loop: set_paused may come from inside one of the session's calls.
  if ((paused & CURLPAUSE_SEND) == 0 && upload_waits_) {
    upload_waits_ = false;
    boost::asio::post(pool_.context(), guard([this] {
                        if (h2_ != nullptr) h2_->resume_upload(stream_);
                      }));
  }
  if ((paused & CURLPAUSE_RECV) == 0 && body_waits_) {
    body_waits_ = false;
    boost::asio::post(pool_.context(), guard([this] {
                        if (h2_ != nullptr) h2_->resume_body(stream_);
                      }));
  }
}

void PlainTransfer::end_stream() {
  if (h2_ == nullptr) return;
  H2Connection* connection = h2_;
  h2_ = nullptr;
  connection->cancel(stream_);
}

}  // namespace tvcr::forward
