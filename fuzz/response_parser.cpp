// An upstream's answer, split at any points and with the browser side pausing at any body piece,
// reads as the same answer as when it comes in one piece without pauses: the same final head,
// the same body bytes, and an answer complete in one reading is complete in the other. The
// parser never claims more bytes than it was given.
#include "forward/response_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forward/response_headers.hpp"

namespace {

using tvcr::forward::ResponseParser;

void check(bool ok) {
  if (!ok) std::abort();
}

enum class End { NeedMore, Done, Failed };

struct Trace final : tvcr::forward::AnswerSink {
  End end = End::NeedMore;
  std::string head;
  std::string body;
  std::vector<bool> pauses;  // one per body piece: refuse it once before taking it
  std::size_t piece = 0;
  bool paused_last = false;
  ResponseParser::Scratch scratch;

  bool on_upstream_head(const tvcr::forward::UpstreamHead& h) override {
    check(head.empty());  // one final head per answer
    head.append(std::to_string(h.status)).append("\n");
    for (const auto& f : h.fields) head.append(f.name).append(": ").append(f.value).append("\n");
    return true;
  }
  tvcr::forward::BodyTake on_upstream_body(std::string_view data) override {
    if (!paused_last && piece < pauses.size() && pauses[piece]) {
      paused_last = true;
      return tvcr::forward::BodyTake::Pause;
    }
    paused_last = false;
    ++piece;
    body.append(data);
    return tvcr::forward::BodyTake::Taken;
  }
};

void read(Trace& t, std::string_view input, const std::vector<std::size_t>& pieces, bool bodiless) {
  std::optional<ResponseParser> parser;
  parser.emplace(t, t.scratch, tvcr::forward::kMaxHeadBytes, bodiless);
  std::string pending;
  std::size_t at = 0;
  for (std::size_t i = 0; at < input.size() || i == 0; ++i) {
    const std::size_t n =
        i < pieces.size() ? std::min(pieces[i], input.size() - at) : input.size() - at;
    pending.append(input.substr(at, n));
    at += n;
    while (!pending.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser->put(boost::asio::buffer(pending), ec);
      check(used <= pending.size());
      pending.erase(0, used);
      if (parser->stop() == ResponseParser::Stop::Paused) {
        parser->clear_stop();
        continue;  // the listener takes the piece on the next offer
      }
      if (parser->stop() != ResponseParser::Stop::None ||
          (ec && ec != boost::beast::http::error::need_more)) {
        t.end = End::Failed;
        return;
      }
      if (ec) break;
      if (parser->is_done()) {
        if (parser->status() >= 200) {
          t.end = End::Done;
          return;
        }
        parser.emplace(t, t.scratch, tvcr::forward::kMaxHeadBytes, bodiless);
      }
    }
    if (at == input.size()) break;
  }
  if (parser->is_header_done()) {
    boost::beast::error_code ec;
    parser->put_eof(ec);
    if (!ec && parser->is_done()) t.end = End::Done;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool bodiless = (data[0] & 1) != 0;
  // Piece sizes and pauses come from the first two bytes, the answer is the rest.
  std::vector<std::size_t> pieces;
  std::vector<bool> pauses;
  for (unsigned bits = data[1] | (data[2] << 8), i = 0; i < 16; ++i) {
    pieces.push_back(1 + ((bits >> i) & 1) * 7 + i);
    pauses.push_back(((bits >> (15 - i)) & 1) != 0);
  }
  const std::string_view input(reinterpret_cast<const char*>(data) + 3, size - 3);

  Trace whole;
  read(whole, input, {}, bodiless);
  Trace split;
  split.pauses = pauses;
  read(split, input, pieces, bodiless);

  check((whole.end == End::Done) == (split.end == End::Done));
  if (whole.end == End::Done) {
    check(whole.head == split.head);
    check(whole.body == split.body);
  }
  return 0;
}
