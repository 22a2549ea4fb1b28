// An upstream's HTTP/2 bytes, split at any points, with listeners that pause at any body piece
// (some resume themselves at once) and one that cancels its stream from inside a body piece.
// Whatever the bytes: every stream ends exactly once and hears nothing after its end, no body
// comes before its head, no head is beyond the bound, and a stream complete both when read
// whole and when read split got the same head and body both times.
#include "forward/h2_session.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/response_headers.hpp"

namespace {

using tvcr::forward::BodyTake;
using tvcr::forward::Failure;
using tvcr::forward::H2Field;
using tvcr::forward::H2Request;
using tvcr::forward::H2Session;
using tvcr::forward::H2StreamId;
using tvcr::forward::H2StreamListener;
using tvcr::forward::Resend;
using tvcr::forward::UploadPull;
using tvcr::forward::UpstreamHead;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Listener final : H2StreamListener {
  H2Session* session = nullptr;
  H2StreamId id = 0;
  std::vector<bool> pauses;  // one per body piece: refuse it once before taking it
  std::size_t piece = 0;
  bool paused_last = false;
  bool cancel_on_body = false;
  bool cancelled = false;
  unsigned status = 0;
  std::string head;
  std::string body;
  int ends = 0;
  bool complete = true;
  std::string upload = "upload body";

  bool on_upstream_head(const UpstreamHead& h) override {
    check(ends == 0 && !cancelled && status == 0);
    check(h.status >= 200 && h.status <= 999);
    status = h.status;
    std::size_t bytes = 0;
    for (const H2Field& f : h.fields) {
      bytes += f.name.size() + f.value.size() + 4;
      head.append(f.name).append(":").append(f.value).append("\n");
    }
    check(bytes <= tvcr::forward::kMaxHeadBytes);
    return true;
  }
  BodyTake on_upstream_body(std::string_view b) override {
    check(ends == 0 && !cancelled && status != 0 && !b.empty());
    if (cancel_on_body) {
      cancelled = true;
      session->cancel(id);
      return BodyTake::Refuse;
    }
    if (!paused_last && piece < pauses.size() && pauses[piece]) {
      paused_last = true;
      if (piece % 2 == 1) session->resume_body(id);  // asks for it again at once
      return BodyTake::Pause;
    }
    paused_last = false;
    ++piece;
    body.append(b);
    return BodyTake::Taken;
  }
  UploadPull on_upload_wanted(std::span<char> room) override {
    check(ends == 0 && !cancelled);
    const std::size_t n = std::min(room.size(), upload.size());
    std::memcpy(room.data(), upload.data(), n);
    upload.erase(0, n);
    return {upload.empty() ? UploadPull::Kind::End : UploadPull::Kind::Data, n};
  }
  void on_stream_end(std::optional<Failure> failure, Resend) override {
    check(ends == 0 && !cancelled);
    ++ends;
    complete = !failure;
  }
};

struct Run {
  H2Session session;
  std::vector<Listener> listeners;

  Run(std::size_t streams, unsigned flags, const std::vector<bool>& pauses) : listeners(streams) {
    static const H2Field fields[] = {{"accept", "*/*"}};
    for (std::size_t i = 0; i < streams; ++i) {
      Listener& l = listeners[i];
      l.session = &session;
      l.pauses = pauses;
      l.cancel_on_body = i == 2 && (flags & 4) != 0;
      const bool body = (flags >> (3 + i) & 1) != 0;
      const H2Request req{body ? "POST" : "GET", "https", "upstream.test",
                          "/v1/x?y=z",           fields,  body};
      const auto opened = session.open(req, l);
      check(opened.result == H2Session::Open::Opened);
      l.id = opened.stream;
    }
    drain();
  }
  void drain() {
    for (int i = 0; i < 64 && session.wants_write(); ++i) {
      const auto out = session.output();
      if (out.empty()) break;
      session.output_sent(out.size());
    }
  }
  void resume_all() {
    for (Listener& l : listeners)
      if (l.ends == 0 && !l.cancelled) session.resume_body(l.id);
  }
  void feed(std::string_view input, const std::vector<std::size_t>& pieces) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < input.size(); ++i) {
      const std::size_t n =
          i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
      session.receive(std::as_bytes(std::span(input.substr(at, n))));
      at += n;
      resume_all();
      drain();
    }
    session.receive_end();
    for (int i = 0; i < 64; ++i) resume_all();  // each resume takes half of what is held
    for (const Listener& l : listeners) check(l.cancelled || l.ends == 1);
    check(!session.usable());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const unsigned flags = data[0];
  const std::size_t streams = 1 + flags % 3;
  std::vector<std::size_t> pieces;
  std::vector<bool> pauses;
  for (unsigned bits = data[1] | (data[2] << 8), i = 0; i < 16; ++i) {
    pieces.push_back(1 + ((bits >> i) & 1) * 13 + i * 3);
    pauses.push_back(((bits >> (15 - i)) & 1) != 0);
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);

  Run whole(streams, flags, {});
  whole.feed(input, {});
  Run split(streams, flags, pauses);
  split.feed(input, pieces);

  for (std::size_t i = 0; i < streams; ++i) {
    const Listener& a = whole.listeners[i];
    const Listener& b = split.listeners[i];
    if (a.cancelled || b.cancelled || !a.complete || !b.complete) continue;
    check(a.status == b.status && a.head == b.head && a.body == b.body);
  }
  return 0;
}
