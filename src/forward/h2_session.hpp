#pragma once
// One client-side HTTP/2 connection's framing, without a socket: the owner hands in the bytes it
// read, writes out what the session says is due, and opens, resumes and cancels streams. Frames,
// HPACK, stream states and flow-control accounting are nghttp2's; this class keeps its types
// out of sight and turns its callbacks into per-stream events in the transfer seam's words.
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
#include <optional>
#include <span>
#include <string_view>

#include "forward/failure.hpp"
#include "forward/head_field.hpp"
#include "forward/transfer_seam.hpp"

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

// What a stream that ended without its whole answer says of its request. Whether it goes again
// is the transfer's rule; this is the fact it rests on.
enum class Resend {
  No,              // reset by the upstream or for breaking the protocol, or its head too large
  Unprocessed,     // the upstream provably never processed it (refused, past a GOAWAY's last id,
                   // or its HEADERS never left)
  MaybeProcessed,  // the connection failed or closed under it after its HEADERS left
};

// A stream's listener hears its answer in the seam's words (the final head once, interim heads
// skipped; body pieces, which a pause holds in the session and offers again whole on
// resume_body) and gives the request's body the same way.
class H2StreamListener : public AnswerSink {
 public:
  // Only for a request opened with a body. Pause: the owner calls resume_upload when bytes
  // arrive. A false head, Refuse and Abort end the listener's part: the stream is reset
  // (CANCEL) and the listener not called again, as after cancel().
  virtual UploadPull on_upload_wanted(std::span<char> room) = 0;
  // The last call for this stream, nothing when the whole answer arrived: HTTP/2 for a failed
  // stream, Http2Connect when the connection failed before the upstream's preface (its first
  // SETTINGS) came, HeadTooLarge for an answer head beyond the bound (as over HTTP/1.1). The
  // text names the HTTP/2 error code where there is one. Not called after cancel().
  virtual void on_stream_end(std::optional<Failure> failure, Resend resend) = 0;

 protected:
  ~H2StreamListener() = default;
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
