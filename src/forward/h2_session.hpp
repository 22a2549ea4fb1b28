#pragma once
// One client-side HTTP/2 connection's framing, without a socket: the owner hands in the bytes it
// read, writes out what the session says is due, and opens, resumes and cancels streams. Frames,
// HPACK, stream states and flow-control accounting are nghttp2's; this class keeps its types
// out of sight and turns its callbacks into per-stream events of our own.
//
// Output: anything the session does can make bytes due (the preface at construction, a request,
// a window update after the listener took body bytes, a PING answer, a reset). After every call
// into the session (and after a listener callback that called back into it), the owner checks
// wants_write() and, while it is true, writes output() and reports output_sent().
//
// Listener calls come only from inside receive(), receive_end(), output(), resume_body() and
// close_gracefully(). A listener may call resume_upload, resume_body, cancel and open from its
// callbacks; it must not destroy the session there.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "forward/head_field.hpp"

namespace tvcr::forward {

using H2StreamId = std::int32_t;

// One header field. Names are lower case, as HTTP/2 requires.
using H2Field = HeadField;

struct H2Request {
  std::string_view method;
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;  // path and query
  std::span<const H2Field> fields;
  bool has_body = false;
};

// The final answer head (interim 1xx heads are skipped). Views are valid during on_head only.
struct H2Head {
  unsigned status = 0;
  std::span<const H2Field> fields;
};

// What a listener gives for one upload pull.
struct H2UploadPull {
  enum class Kind {
    Data,     // `size` bytes were written into the room (at least one)
    NoneYet,  // nothing now: the owner calls resume_upload when bytes arrive
    End,      // the body ends after `size` bytes (possibly none)
  };
  Kind kind = Kind::NoneYet;
  std::size_t size = 0;
};

// How a stream ended. Every failure but HeadTooLarge carries the HTTP/2 error text (valid during
// on_end only); HeadTooLarge is the same fact as an HTTP/1.1 head beyond kMaxHeadBytes.
struct H2StreamEnd {
  enum class Kind {
    Complete,          // the whole answer arrived
    Refused,           // the upstream never processed the request: safe to send again
    Reset,             // reset with another code, by the upstream or for breaking the protocol
    ConnectionFailed,  // the connection failed or closed under the stream
    HeadTooLarge,      // the answer head passed the bound; the stream was reset
  };
  Kind kind = Kind::Complete;
  std::uint32_t error_code = 0;  // HTTP/2 error code for Refused and Reset
  std::string_view text;
  // The connection failed before the upstream's preface (its first SETTINGS) came.
  bool connecting = false;
};

class H2StreamListener {
 public:
  virtual ~H2StreamListener() = default;
  virtual void on_head(const H2Head& head) = 0;
  // Body bytes: returns how many were taken. Taking fewer pauses the stream (its window stays
  // closed) until the owner calls resume_body; the rest is offered again then.
  virtual std::size_t on_body(std::span<const std::byte> bytes) = 0;
  // Only for a request opened with a body: fill `room` with body bytes.
  virtual H2UploadPull on_upload(std::span<std::byte> room) = 0;
  // The last call for this stream. Not called after cancel().
  virtual void on_end(const H2StreamEnd& end) = 0;
};

struct H2Limits {
  // Receive windows (also the bound of body bytes the session holds for paused listeners:
  // per stream and for the whole connection).
  std::uint32_t stream_window = 1024 * 1024;
  std::uint32_t connection_window = 2 * 1024 * 1024;
  // The bound of an answer head, the same as kMaxHeadBytes for HTTP/1.1 (checked where the
  // session is built, so this header needs none of the HTTP/1.1 code).
  std::size_t max_head_bytes = 64 * 1024;
};

class H2Session {
 public:
  enum class Open {
    Opened,
    NotNow,      // at the peer's stream limit, or draining, or failed: use another connection
    BadRequest,  // a pseudo-header is empty, or a field is malformed or connection-specific
  };
  struct Opened {
    Open result = Open::NotNow;
    H2StreamId stream = 0;
  };

  // Queues the client preface and our SETTINGS (push off, the windows of `limits`).
  explicit H2Session(const H2Limits& limits = {});
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;
  // A moved-from session may only be destroyed or assigned to.
  H2Session(H2Session&&) noexcept;
  H2Session& operator=(H2Session&&) noexcept;

  // The listener must stay alive until its on_end, or until cancel().
  Opened open(const H2Request& request, H2StreamListener& listener);
  // Resets the stream (CANCEL); its listener is never called again.
  void cancel(H2StreamId stream);
  void resume_upload(H2StreamId stream);
  void resume_body(H2StreamId stream);
  // Sends GOAWAY: no new streams; open ones run to their end.
  void close_gracefully();

  // Bytes read from the upstream; all of them are taken.
  void receive(std::span<const std::byte> bytes);
  // The upstream closed the connection (or reading failed): every open stream ends, except a
  // complete one whose body bytes still wait for its listener (they go on resume_body).
  void receive_end(std::string_view io_error = {});

  bool wants_write() const;
  // The bytes due, 64 KiB and at most one frame more at a time. The view stays valid until the
  // next call into the session (a connection nghttp2 closes itself has the rest appended), so
  // the owner's write copies it, as the TLS write does.
  std::span<const std::byte> output();
  void output_sent(std::size_t n);

  // No stream open (ended streams whose end is still owed count as open).
  bool idle() const;
  // New streams may be opened (within the peer's limit).
  bool usable() const;
  // The upstream's flow-control window for the whole connection has room: DATA may go now.
  bool send_window_open() const;
  // Nothing more to read or write: the owner closes the connection.
  bool finished() const;
  // The upstream's first SETTINGS have come (or the connection ended first): its stream limit
  // is known.
  bool settled() const;
  // The most streams the upstream lets us have open at once.
  std::size_t stream_limit() const;
  std::size_t open_streams() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvcr::forward
