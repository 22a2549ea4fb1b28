#pragma once
// The decisions about one request that need no socket: whether the connection stays open after
// the answer, whether an answer carries a body, whether the client is invited to send its body,
// how far an unwanted body is read, and what comes after an answer. Each is written once here,
// so every kind of answer follows the same rules, and each is tested with a table of cases.
#include <cstdint>
#include <string_view>

#include "http/response_head.hpp"

namespace tvcr::http {

// Statuses whose answers never carry a body (1xx, 204 No Content, 304 Not Modified).
constexpr bool status_has_body(unsigned status) {
  return status >= 200 && status != 204 && status != 304;
}

// Whether the answer's body bytes go out: never for those statuses, never to HEAD.
constexpr bool answer_carries_body(unsigned status, bool head_request) {
  return status_has_body(status) && !head_request;
}

// What decides whether a connection outlives its answer.
struct PersistenceFacts {
  bool client_keeps = false;     // HTTP/1.1 without "close", or HTTP/1.0 with "keep-alive"
  bool draining = false;         // the server is stopping
  bool refused = false;          // the protocol layer refused the request
  bool body_unread = false;      // the request body was not read to its end
  bool until_close = false;      // the answer's body ends with the connection
  bool close_announced = false;  // the answer's head already said "close"
};

// Bytes of a body nobody read would be taken for the next request, and a client told "close"
// may not send another one: every such fact ends the connection with the answer.
constexpr bool keep_alive(const PersistenceFacts& f) {
  return f.client_keeps && !f.draining && !f.refused && !f.body_unread && !f.until_close &&
         !f.close_announced;
}

// What the head says about the connection: HTTP/1.1 keeps it by default, HTTP/1.0 only when
// told so.
constexpr Persistence persistence_field(bool keep, unsigned version) {
  if (!keep) return Persistence::Close;
  return version == 10 ? Persistence::KeepAliveExplicit : Persistence::KeepAlive;
}

// Whether the client holds its body back until it hears "100 Continue": an HTTP/1.1 request
// that says so, and none of whose body has come yet (a body on its way needs no invitation).
bool awaits_continue(unsigned version, std::string_view expect, bool body_bytes_came);

// What becomes of a static request's body. The static service never reads one, so it never
// invites one either: a client that waits for "100 Continue" gets the final answer at once,
// and the connection closes, since that client may or may not send the body afterwards.
enum class StaticBody : std::uint8_t {
  None,          // the request has no body
  Discard,       // the body is coming: read it (within bounds) to keep the connection
  AnswerAtOnce,  // the client waits for an invitation that will not come
};
constexpr StaticBody static_body(bool has_body, bool client_awaits_continue) {
  if (!has_body) return StaticBody::None;
  return client_awaits_continue ? StaticBody::AnswerAtOnce : StaticBody::Discard;
}

// The next step while a static request's body is thrown away.
enum class DiscardStep : std::uint8_t {
  Answer,  // the body ended: answer, and the connection may stay
  GiveUp,  // beyond the byte bound: answer now and close
  Read,    // read on
};
constexpr DiscardStep discard_step(bool body_done, std::uint64_t discarded, std::uint64_t bound) {
  if (body_done) return DiscardStep::Answer;
  return discarded > bound ? DiscardStep::GiveUp : DiscardStep::Read;
}

// What follows a complete answer.
enum class AfterAnswer : std::uint8_t {
  Close,     // linger, then close
  Parse,     // pipelined bytes of the next request are already read: parse them
  WaitIdle,  // give the buffer back and wait for the next request
};
constexpr AfterAnswer after_answer(bool keep, bool bytes_buffered) {
  if (!keep) return AfterAnswer::Close;
  return bytes_buffered ? AfterAnswer::Parse : AfterAnswer::WaitIdle;
}

// A request head that did not come in time: a client that began a request (or never sent its
// first one) hears 408; an idle keep-alive connection is simply closed.
constexpr bool answers_head_timeout(bool first_request, bool head_begun) {
  return first_request || head_begun;
}

}  // namespace tvcr::http
