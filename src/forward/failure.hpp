#pragma once
// How a forward failed, in our own terms, and the one place that words it: the body of the 500
// answer (before the head went out) or the stream error (after it).
#include <string>
#include <string_view>

namespace tvcr::forward {

enum class FailureKind {
  UrlWithoutScheme,  // the upstream URL cannot be requested at all
  UnknownScheme,
  UrlWithoutHost,
  Resolve,    // detail: the resolver's message
  NoAddress,  // the name resolved to no address
  Connect,    // detail: the system's or the TLS library's text
  ConnectTimeout,
  HandshakeTimeout,
  Send,          // detail: the system's text; the request could not be written
  Receive,       // detail: the system's text; reading the answer failed
  Incomplete,    // the upstream closed before its answer was complete
  BadVersion,    // the answer's head could not be read: its version,
  BadStatus,     // its status line,
  BadHeader,     // a field (or a request field the protocol cannot carry),
  HeadTooLarge,  // or its size
  BadBody,       // detail: what the framing of the answer's body broke
  Http2,         // detail: the HTTP/2 error
  Http2Connect,  // detail: the HTTP/2 error, before the upstream's connection preface came
  HeadTimeout,   // the deadline passed before the answer's head
  BodyTimeout,   // the deadline passed while the body was relayed
  BrowserBody,   // detail: why reading the browser's body failed
  BrowserWrite,  // detail: why writing to the browser failed
  Refused,       // the forward gave up on the transfer itself; detail: why, when known
  Internal,      // a handler of the transfer threw; detail: what it said
};

struct Failure {
  FailureKind kind = FailureKind::Refused;
  std::string detail;
};

std::string failure_text(const Failure& failure);

}  // namespace tvcr::forward
