#pragma once
// The state of one request and its answer. Connections borrow it from their worker while a
// request is under way, so that an idle connection costs little more than its socket.
#include <array>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/file_body.hpp"
#include "http/request_codec.hpp"
#include "http/response_head.hpp"
#include "http/wire_text.hpp"
#include "http/write_queue.hpp"

namespace tvcr::http {

// The answer's side of an API exchange, as the handler drives it. Reading the request body is
// tracked apart, since an upstream may answer while the browser is still uploading.
//   Open -> Writing (start_response) -> Streaming (written) -> Writing (write_body) -> ...
//   Streaming -> Finishing (finish) -> Ended (written);  Open -> Responding (respond) -> Ended;
//   any -> Ended (fail, cancellation).
enum class ApiPhase : std::uint8_t {
  Open,        // nothing answered yet
  Writing,     // a start_response or write_body awaits its on_written
  Streaming,   // the head is given and no write is under way
  Finishing,   // finish awaits its on_written, the listener's last call
  Responding,  // respond's answer is being written; the handler is done
  Ended,
};

// The request body's reading side of an API exchange.
//   None (not an API request) -> Idle (head routed to the API) -> Reading (read_body)
//   -> Idle (the read completes) -> ...;  Idle/Reading -> Ended (respond, fail, exchange over).
enum class BodyRead : std::uint8_t {
  None,
  Idle,     // no read_body under way
  Reading,  // a read_body awaits its completion
  Ended,    // the exchange reads no more
};

// The interim 100 Continue answer, decided once per request when its body is first wanted.
//   NotConsidered -> Sent (the client waits for it) | NotNeeded (no expectation, or the body
//   is already coming).
enum class ContinueReply : std::uint8_t { NotConsidered, Sent, NotNeeded };

// The request's line in the access log.
//   NotApplicable (no request yet) -> Pending (head routed) -> Written (answered, or the client
//   left before the answer); Pending -> NotApplicable (protocol error answers, abandoned
//   requests).
enum class AccessEntry : std::uint8_t { NotApplicable, Pending, Written };

// The relayed answer's head, held back so that it leaves with the first body bytes.
//   None -> Pending (start_response) -> Queued (first write_body or finish).
enum class RelayedHead : std::uint8_t { None, Pending, Queued };

struct Transfer {
  RequestCodec codec;  // started afresh for every request
  std::chrono::steady_clock::time_point started{};
  unsigned status = 0;
  Framing framing = Framing::None;
  ApiPhase api_phase = ApiPhase::Ended;
  BodyRead body_read = BodyRead::None;
  ContinueReply continue_reply = ContinueReply::NotConsidered;
  AccessEntry access = AccessEntry::NotApplicable;
  RelayedHead relayed_head = RelayedHead::None;
  bool has_body = false;          // what the request's head announced, not a phase
  std::uint64_t body_bytes = 0;   // body bytes the client has been sent
  std::uint64_t length_left = 0;  // for Framing::Length answers of the API

  FileBody file;

  WriteQueue writes;
  char chunk_head[kChunkSizeLineMax] = {};

  std::unique_ptr<ExchangeListener> listener;
  std::unique_ptr<ExchangeListener> retired;  // ended, destroyed outside its own calls
  std::string api_head;
  std::string api_body;
  boost::asio::mutable_buffer body_target{};
  std::string error;
};

class TransferPool {
 public:
  std::unique_ptr<Transfer> take() {
    if (free_.empty()) return std::make_unique<Transfer>();
    auto t = std::move(free_.back());
    free_.pop_back();
    return t;
  }

  // Takes a transfer back. True when memory worth returning to the system was freed.
  bool give(std::unique_ptr<Transfer> t) {
    if (!t) return false;
    // The handler's end runs here, between requests and outside its own calls; the state
    // itself is kept for the next request (an API answer's head text keeps its capacity).
    t->listener.reset();
    t->retired.reset();
    if (free_.size() >= kKeep) return true;
    bool freed = t->file.clear();
    t->codec.reset();
    if (t->writes.shrink(kKeepStash)) freed = true;
    if (t->api_body.capacity() > kKeepStash) {
      t->api_body = {};
      freed = true;
    }
    t->api_body.clear();
    t->error.clear();
    t->access = AccessEntry::NotApplicable;
    t->status = 0;
    t->framing = Framing::None;
    t->api_phase = ApiPhase::Ended;
    t->body_read = BodyRead::None;
    t->has_body = false;
    t->continue_reply = ContinueReply::NotConsidered;
    t->relayed_head = RelayedHead::None;
    if (t->api_head.capacity() > kKeepStash) t->api_head = {};
    t->body_bytes = t->length_left = 0;
    free_.push_back(std::move(t));
    return freed;
  }

 private:
  // Enough for the requests a worker has under way at once in ordinary load; a burst beyond
  // it gives its transfers back to the allocator.
  static constexpr std::size_t kKeep = 16;
  static constexpr std::size_t kKeepStash = 4096;
  std::vector<std::unique_ptr<Transfer>> free_;
};

}  // namespace tvcr::http
