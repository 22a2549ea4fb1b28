#pragma once
// The state of one request and its answer. Connections borrow it from their worker while a
// request is under way, so that an idle connection costs little more than its socket.
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/phase_table.hpp"
#include "http/api_exchange.hpp"
#include "http/file_body.hpp"
#include "http/request_codec.hpp"
#include "http/response_head.hpp"
#include "http/wire_text.hpp"
#include "http/write_queue.hpp"

namespace tvcr::http {

// Where a request stands. Transitions outside this table are invariant failures (enter):
//   Head -> Discarding | Answering | Refusing | Exchanging
//   Discarding -> Answering | Refusing;  Answering, Refusing, Exchanging -> Ended
// An API request's own steps are its exchange's (api_exchange.hpp).
// The pool starts a returned state afresh (restart) for the next request.
enum class Phase : std::uint8_t {
  Head,        // reading (the rest of) a request head
  Discarding,  // reading a static request's body to throw it away
  Answering,   // writing a static answer
  Refusing,    // writing the protocol layer's own error answer (no access record)
  Exchanging,  // an API exchange carries the request and its answer
  Ended,       // the answer is complete, or the exchange is over
};

// Reading the request body; apart from the phase, since an upstream may answer while the
// browser is still uploading. Transitions outside this table are invariant failures:
//   Unread -> Idle (wanted) <-> Reading (an API read_body);
//   Unread, Idle, Reading -> Ended (nothing more is read for this request).
// Whether the body was read to its end is the codec's to say, not this axis's.
enum class BodyRead : std::uint8_t {
  Unread,   // not wanted yet: a client may wait for 100 Continue
  Idle,     // wanted; no API read under way
  Reading,  // a read_body awaits its completion
  Ended,
};

// The request's line in the access log.
//   NotApplicable (no request yet) -> Pending (head routed) -> Written (answered, or the client
//   left before the answer); Pending -> NotApplicable (abandoned requests).
enum class AccessEntry : std::uint8_t { NotApplicable, Pending, Written };

constexpr std::uint16_t next_phases(Phase from) {
  using P = Phase;
  switch (from) {
    case P::Head:
      return steps(P::Discarding, P::Answering, P::Refusing, P::Exchanging);
    case P::Discarding:
      return steps(P::Answering, P::Refusing);
    case P::Answering:
    case P::Refusing:
    case P::Exchanging:
      return steps(P::Ended);
    case P::Ended:
      break;
  }
  return 0;
}

constexpr std::uint16_t next_body_reads(BodyRead from) {
  using B = BodyRead;
  switch (from) {
    case B::Unread:
      return steps(B::Idle, B::Reading, B::Ended);
    case B::Idle:
      return steps(B::Reading, B::Ended);
    case B::Reading:
      return steps(B::Idle, B::Ended);
    case B::Ended:
      break;
  }
  return 0;
}

class Request {
 public:
  Phase phase() const { return phase_; }
  void enter(Phase next) { step_checked("request phase", phase_, next, next_phases(phase_)); }
  BodyRead body() const { return body_; }
  void enter_body(BodyRead next) {
    step_checked("request body", body_, next, next_body_reads(body_));
  }
  // Back to the start for the next request; the pool calls it. Buffers keep their capacity
  // (the pool decides what to give back).
  void restart() {
    phase_ = Phase::Head;
    body_ = BodyRead::Unread;
    status = 0;
    framing = Framing::None;
    announced = Persistence::KeepAlive;
    has_body = false;
    client_keeps = false;
    access = AccessEntry::NotApplicable;
    body_bytes = 0;
    api_head.clear();
    api_body.clear();
    error.clear();
  }

  RequestCodec codec;  // started afresh for every request
  std::chrono::steady_clock::time_point started{};
  unsigned status = 0;
  Framing framing = Framing::None;
  Persistence announced = Persistence::KeepAlive;  // what the answer's head said
  bool has_body = false;                           // what the request's head announced
  bool client_keeps = false;  // the head lets the connection stay (version, Connection field)
  AccessEntry access = AccessEntry::NotApplicable;
  std::uint64_t body_bytes = 0;  // body bytes the client has been sent

  FileBody file;

  WriteQueue writes;
  char chunk_head[kChunkSizeLineMax] = {};

  ApiExchange exchange;  // an API request's, reused from one request to the next
  std::string api_head;  // a relayed head held to leave with the first body bytes
  std::string api_body;
  boost::asio::mutable_buffer body_target{};
  std::string error;

 private:
  Phase phase_ = Phase::Head;
  BodyRead body_ = BodyRead::Unread;
};

class RequestPool {
 public:
  std::unique_ptr<Request> take() {
    if (free_.empty()) return std::make_unique<Request>();
    auto r = std::move(free_.back());
    free_.pop_back();
    return r;
  }

  // Takes a request's state back. True when memory worth returning to the system was freed.
  bool give(std::unique_ptr<Request> r) {
    if (!r) return false;
    // The handler's end runs here, between requests and outside its own calls; the state
    // itself is kept for the next request (an API answer's head text keeps its capacity).
    r->exchange.release();
    if (free_.size() >= kKeep) return true;
    bool freed = r->file.clear();
    r->codec.reset();
    if (r->writes.shrink(kKeepStash)) freed = true;
    if (r->api_body.capacity() > kKeepStash) {
      r->api_body = {};
      freed = true;
    }
    r->restart();
    if (r->api_head.capacity() > kKeepStash) r->api_head = {};
    free_.push_back(std::move(r));
    return freed;
  }

 private:
  // Enough for the requests a worker has under way at once in ordinary load; a burst beyond
  // it gives its states back to the allocator.
  static constexpr std::size_t kKeep = 16;
  static constexpr std::size_t kKeepStash = 4096;
  std::vector<std::unique_ptr<Request>> free_;
};

}  // namespace tvcr::http
