#pragma once
// What a forward and the engine that carries its exchange say to each other, whatever the
// protocol: the answer's head once, its body in pieces the forward may hold back, the request's
// body pulled piece by piece, and which directions the forward holds back.
#include <cstddef>
#include <span>
#include <string_view>

#include "forward/head_field.hpp"

namespace tvcr::forward {

// The final answer's head (interim 1xx heads are not handed up). Views valid during the call.
struct UpstreamHead {
  unsigned status = 0;
  std::span<const HeadField> fields;
};

// What the forward did with body bytes offered to it.
enum class BodyTake {
  Taken,   // all of them
  Pause,   // none: the same bytes are offered again once the forward resumes receiving
  Refuse,  // none, and the transfer is over
};

// The forward's answer to a pull for request body bytes.
struct UploadPull {
  enum class Kind {
    Data,   // `size` bytes were written into the room (at least one)
    End,    // the body is complete after `size` bytes written into the room (none, or the last)
    Pause,  // nothing now: pulled again once the forward resumes sending
    Abort,  // the body cannot be had: the transfer is over
  };
  Kind kind = Kind::Pause;
  std::size_t size = 0;
};

// Who takes an answer, in the same words whoever frames it (the HTTP/1.1 parser, an HTTP/2
// stream, the transfer): the final head once, then its body in pieces.
class AnswerSink {
 public:
  // The final head, once. False refuses the answer.
  virtual bool on_upstream_head(const UpstreamHead& head) = 0;
  virtual BodyTake on_upstream_body(std::string_view data) = 0;

 protected:
  ~AnswerSink() = default;
};

// The directions the forward holds back.
struct Paused {
  bool send = false;     // no request body to give
  bool receive = false;  // no room for more of the answer
};

}  // namespace tvcr::forward
