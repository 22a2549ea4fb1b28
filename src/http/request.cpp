#include "http/request.hpp"

#include <fmt/format.h>

#include "core/fatal.hpp"

namespace tvcr::http {

void Request::enter(Phase next) {
  using P = Phase;
  bool allowed = false;
  switch (phase_) {
    case P::Head:
      allowed = next == P::Discarding || next == P::Answering || next == P::Refusing ||
                next == P::ApiOpen;
      break;
    case P::Discarding:
      allowed = next == P::Answering || next == P::Refusing;
      break;
    case P::Answering:
    case P::Refusing:
    case P::ApiFinishing:
    case P::ApiResponding:
      allowed = next == P::Ended;
      break;
    case P::ApiOpen:
      allowed = next == P::ApiHeadGiven || next == P::ApiResponding || next == P::Ended;
      break;
    case P::ApiHeadGiven:
      allowed = next == P::ApiHeadHeld || next == P::Ended;
      break;
    case P::ApiHeadHeld:
    case P::ApiStreaming:
      allowed = next == P::ApiWriting || next == P::ApiFinishing || next == P::Ended;
      break;
    case P::ApiWriting:
      allowed = next == P::ApiStreaming || next == P::Ended;
      break;
    case P::Ended:
      break;
  }
  if (!allowed) {
    fatal("request phase", fmt::format("no transition from {} to {}", static_cast<int>(phase_),
                                       static_cast<int>(next)));
  }
  phase_ = next;
}

void Request::enter_body(BodyRead next) {
  using B = BodyRead;
  bool allowed = false;
  switch (body_) {
    case B::Unread:
      allowed = next == B::Idle || next == B::Reading || next == B::Ended;
      break;
    case B::Idle:
      allowed = next == B::Reading || next == B::Ended;
      break;
    case B::Reading:
      allowed = next == B::Idle || next == B::Ended;
      break;
    case B::Ended:
      break;
  }
  if (!allowed) {
    fatal("request body", fmt::format("no transition from {} to {}", static_cast<int>(body_),
                                      static_cast<int>(next)));
  }
  body_ = next;
}

}  // namespace tvcr::http
