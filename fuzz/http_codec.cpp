// Any byte stream, split at any points, reads as the same request as when it comes in one piece:
// the same head, the same body bytes, and the same verdict when both readings reach one (a
// malformed head may be noticed earlier in one piece than in many, which only ends the request
// sooner). The codec never claims more bytes than it was given nor stores more than the room it
// was lent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/request_codec.hpp"

namespace {

using tvcr::http::RequestCodec;
using Outcome = RequestCodec::Outcome;

constexpr std::size_t kHeadLimit = 16 * 1024;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Trace {
  Outcome end = Outcome::NeedMore;  // Failed, BodyDone, or NeedMore when the input ran out
  unsigned status = 0;
  std::string head;
  std::string body;

  bool operator==(const Trace&) const = default;
};

// Feeds `input` in pieces of the given sizes (the last piece takes the rest).
Trace read(std::string_view input, const std::vector<std::size_t>& pieces, std::size_t room) {
  Trace t;
  RequestCodec codec;
  codec.start(kHeadLimit);
  bool in_body = false;
  std::string pending;
  std::vector<char> into(room);
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size(); ++i) {
    const std::size_t n =
        i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
    pending.append(input.substr(at, n));
    at += n;
    for (;;) {
      RequestCodec::Result r;
      if (!in_body) {
        r = codec.read_head(pending.data(), pending.size());
      } else {
        r = codec.read_body(pending.data(), pending.size(), into.data(), into.size());
        check(r.stored <= room);
        t.body.append(into.data(), r.stored);
      }
      check(r.used <= pending.size());
      pending.erase(0, r.used);
      if (r.outcome == Outcome::Failed) {
        check(r.status == 400 || r.status == 413 || r.status == 431 || r.status == 505);
        t.end = Outcome::Failed;
        t.status = r.status;
        return t;
      }
      if (r.outcome == Outcome::HeadDone) {
        in_body = true;
        const auto& h = codec.head();
        t.head.assign(h.method_string().data(), h.method_string().size());
        t.head.append(" ").append(h.target().data(), h.target().size());
        for (const auto& f : h) {
          t.head.append("\n").append(f.name_string().data(), f.name_string().size());
          t.head.append(":").append(f.value().data(), f.value().size());
        }
        continue;
      }
      if (r.outcome == Outcome::BodyDone) {
        check(codec.body_done());
        t.end = Outcome::BodyDone;
        return t;
      }
      if (r.outcome == Outcome::Piece || r.used > 0) continue;
      break;  // needs more than there is
    }
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first bytes choose how the stream is split and how much room a body read gets.
  if (size < 4) return 0;
  const std::size_t room = 1 + (data[0] | (data[1] << 8)) % 8192;
  const std::size_t cuts = data[2] % 16;
  if (size < 3 + cuts) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < cuts; ++i) pieces.push_back(data[3 + i]);
  const std::string_view input(reinterpret_cast<const char*>(data) + 3 + cuts, size - 3 - cuts);
  const Trace whole = read(input, {}, room);
  const Trace split = read(input, pieces, room);
  if (!whole.head.empty() && !split.head.empty()) check(whole.head == split.head);
  const std::string& shorter = whole.body.size() < split.body.size() ? whole.body : split.body;
  const std::string& longer = whole.body.size() < split.body.size() ? split.body : whole.body;
  check(longer.compare(0, shorter.size(), shorter) == 0);
  if (whole.end != Outcome::NeedMore && split.end != Outcome::NeedMore) check(whole == split);
  return 0;
}
