#include "forward/h2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fatal.hpp"
#include "forward/failure.hpp"
#include "forward/response_headers.hpp"
#include "http/field_list.hpp"
#include "http/header_policy.hpp"

namespace tvcr::forward {

static_assert(H2Limits{}.max_head_bytes == kMaxHeadBytes,
              "an HTTP/2 answer head has the same bound as an HTTP/1.1 one");

namespace {

// Output is gathered up to this much before the owner writes it, so that many small frames
// leave in one write.
constexpr std::size_t kOutputBatch = 64 * 1024;
// Buffers above these sizes are freed once emptied, so a burst's memory is given back.
constexpr std::size_t kKeptHoldBytes = 16 * 1024;
constexpr std::size_t kKeptOutputBytes = 16 * 1024;
// Each field counts as its HTTP/1.1 line would ("name: value\r\n"), the head's end as "\r\n".
constexpr std::size_t kFieldFraming = 4;
constexpr std::size_t kHeadEnd = 2;

// The HTTP/2 error texts, all in one place.
namespace text {
constexpr std::string_view kNoPreface =
    "the upstream did not answer with an HTTP/2 connection preface";
constexpr std::string_view kClosed = "the upstream closed the HTTP/2 connection";
constexpr std::string_view kEnded = "the HTTP/2 connection ended";

std::string code_name(std::uint32_t code) {
  return nghttp2_http2_strerror(code);
}
std::string goaway(std::uint32_t code) {
  return "the upstream ended the HTTP/2 connection with GOAWAY (" + code_name(code) + ")";
}
std::string protocol(std::string_view detail) {
  return "HTTP/2 protocol error: " + std::string(detail);
}
std::string library(int lib_error) {
  return protocol(nghttp2_strerror(lib_error));
}
std::string refused(std::uint32_t code) {
  return "the upstream refused the HTTP/2 stream (" + code_name(code) + ")";
}
std::string peer_reset(std::uint32_t code) {
  return "the upstream reset the HTTP/2 stream (" + code_name(code) + ")";
}
std::string local_reset(std::uint32_t code) {
  return "the upstream's answer broke HTTP/2 and its stream was reset (" + code_name(code) + ")";
}
std::string broken(std::uint32_t code) {
  return "the upstream broke HTTP/2 and the connection was closed (" + code_name(code) + ")";
}
std::string internal(std::string_view what) {
  return "internal error in the HTTP/2 session: " + std::string(what);
}
}  // namespace text

bool acceptable(const H2Field& f) {
  const auto* name = reinterpret_cast<const std::uint8_t*>(f.name.data());
  const auto* value = reinterpret_cast<const std::uint8_t*>(f.value.data());
  if (f.name.empty() || f.name.front() == ':' || !http::allowed_over_h2(f.name, f.value)) {
    return false;
  }
  return nghttp2_check_header_name(name, f.name.size()) != 0 &&
         nghttp2_check_header_value(value, f.value.size()) != 0;
}

bool acceptable(const H2Request& r) {
  if (r.method.empty() || r.scheme.empty() || r.authority.empty() || r.path.empty()) return false;
  if (r.path.front() != '/' && r.path != "*") return false;
  return std::all_of(r.fields.begin(), r.fields.end(),
                     [](const H2Field& f) { return acceptable(f); });
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  // nghttp2 copies names and values when the request is submitted.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One stream's state on our side. nghttp2 keeps the protocol state; this keeps what the
// listener has been told and the body bytes it has not taken yet.
struct H2Stream {
  enum class Phase {
    AwaitingHead,  // request sent or queued, no final head yet
    Body,          // head delivered, body pieces flowing
    EndOwed,       // complete, but held body bytes still wait for the listener
    Cancelled,     // the owner cancelled: the listener is never called again
  };
  H2StreamListener* listener = nullptr;
  Phase phase = Phase::AwaitingHead;
  bool headers_sent = false;    // our HEADERS frame left nghttp2: the upstream may have it
  bool open_in_library = true;  // nghttp2 has not closed the stream yet
  bool remote_ended = false;    // END_STREAM arrived
  bool head_too_large = false;
  bool peer_reset = false;  // the upstream sent RST_STREAM
  bool delivering = false;  // inside on_upstream_body: a resume then only asks for another offer
  bool resume_asked = false;
  unsigned status = 0;
  std::size_t head_bytes = 0;
  http::FieldList head;         // the answer head's fields as they come
  std::vector<std::byte> held;  // body bytes not taken yet, from held_from
  std::size_t held_from = 0;

  std::size_t held_size() const { return held.size() - held_from; }
};

// How a stream ends, as its listener hears it.
struct StreamEnd {
  std::optional<Failure> failure;
  Resend resend = Resend::No;
};

StreamEnd failed_end(std::string_view why, Resend resend, bool connecting = false) {
  return {Failure{connecting ? FailureKind::Http2Connect : FailureKind::Http2, std::string(why)},
          resend};
}

struct H2Session::Impl {
  // The connection's phases. Ending: no more input is read, our GOAWAY may still be due.
  enum class Phase { Starting, Ready, Draining, Ending, Closed };

  H2Limits limits;
  nghttp2_session* ng = nullptr;
  Phase phase = Phase::Starting;
  std::unordered_map<H2StreamId, H2Stream> streams;
  std::size_t active_in_library = 0;  // opened and not yet closed by nghttp2
  std::vector<std::byte> out;
  std::size_t out_sent = 0;
  std::string library_message;   // nghttp2's explanation of the last protocol error
  std::string internal_failure;  // an exception caught in a callback
  bool goaway_received = false;
  std::uint32_t goaway_code = 0;
  std::uint32_t own_goaway_code = 0;  // the code of the GOAWAY nghttp2 sent for us
  std::vector<nghttp2_nv> nv_scratch;

  explicit Impl(const H2Limits& l);
  ~Impl() { nghttp2_session_del(ng); }

  void enter(Phase next);
  H2Stream* find(H2StreamId id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  // Runs a piece of listener or bookkeeping code; an exception becomes a connection failure.
  template <class F>
  bool guarded(F&& f) noexcept {
    try {
      f();
      return true;
    } catch (const std::exception& e) {
      note_internal(e.what());
    } catch (...) {
      note_internal("unknown exception");
    }
    return false;
  }
  void note_internal(const char* what) noexcept {
    try {
      if (internal_failure.empty()) internal_failure = text::internal(what);
    } catch (...) {
    }
  }

  void give_back(H2Stream& s, H2StreamId id, std::size_t n);
  void offer_held(H2Stream& s, H2StreamId id);
  std::size_t offer(H2Stream& s, H2StreamId id, std::span<const std::byte> bytes);
  void deliver_head(H2Stream& s, H2StreamId id);
  void cancel(H2StreamId id);
  void finish(H2StreamId id, StreamEnd end);
  void end_before_upload(H2StreamId id);
  void on_closed(H2StreamId id, std::uint32_t code);
  void fail_connection(std::string_view why, Phase next);
  void after_library_call(ssize_t rv);
  // What nghttp2 has to send, appended to `out` up to `limit` bytes and one frame more; the last
  // result of nghttp2_session_mem_send.
  ssize_t take_output(std::size_t limit);
  void shed_held_streams();
  std::string ending_text() const;
  bool all_done() const;

  std::size_t stream_limit() const {
    return nghttp2_session_get_remote_settings(ng, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }
  // How a stream the upstream never processed ends.
  const std::string refused_text = text::refused(NGHTTP2_REFUSED_STREAM);
  StreamEnd refused_end(bool connecting = false) const {
    return failed_end(refused_text, Resend::Unprocessed, connecting);
  }
};

namespace {

using Impl = H2Session::Impl;
Impl& self(void* user) {
  return *static_cast<Impl*>(user);
}

// Every nghttp2 callback runs its body through this: no exception reaches C code.
template <class F>
int callback(void* user, F&& f) noexcept {
  Impl& impl = self(user);
  int rv = 0;
  if (!impl.guarded([&] { rv = f(impl); })) return NGHTTP2_ERR_CALLBACK_FAILURE;
  if (!impl.internal_failure.empty()) return NGHTTP2_ERR_CALLBACK_FAILURE;
  return rv;
}

int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return callback(user, [&](Impl& impl) {
    if (H2Stream* s = impl.find(frame->hd.stream_id)) {
      s->head_bytes = kHeadEnd;
      s->status = 0;
      s->head.clear();
    }
    return 0;
  });
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
              void* user) {
  return callback(user, [&](Impl& impl) {
    H2Stream* s = impl.find(frame->hd.stream_id);
    if (s == nullptr || s->phase == H2Stream::Phase::Cancelled) return 0;
    const std::size_t bytes = namelen + valuelen + kFieldFraming;
    if (s->head_bytes + bytes > impl.limits.max_head_bytes) {
      // Refused before any of it is stored; nghttp2 resets the stream.
      s->head_too_large = true;
      s->head = http::FieldList();
      return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
    }
    s->head_bytes += bytes;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      if (v.size() != 3 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE);
      s->status = static_cast<unsigned>((v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0'));
      return 0;
    }
    if (s->phase != H2Stream::Phase::AwaitingHead) return 0;  // trailers are not relayed
    s->head.add(n, v);
    return 0;
  });
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return callback(user, [&](Impl& impl) {
    const auto& hd = frame->hd;
    if (hd.type == NGHTTP2_SETTINGS && (hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      if (impl.phase == Impl::Phase::Starting) impl.enter(Impl::Phase::Ready);
      impl.shed_held_streams();
      return 0;
    }
    if (hd.type == NGHTTP2_GOAWAY) {
      impl.goaway_received = true;
      impl.goaway_code = frame->goaway.error_code;
      if (impl.phase == Impl::Phase::Starting || impl.phase == Impl::Phase::Ready)
        impl.enter(Impl::Phase::Draining);
      return 0;
    }
    H2Stream* s = impl.find(hd.stream_id);
    if (s == nullptr || s->phase == H2Stream::Phase::Cancelled) return 0;
    if (hd.type == NGHTTP2_RST_STREAM) s->peer_reset = true;
    if (hd.type != NGHTTP2_HEADERS && hd.type != NGHTTP2_DATA) return 0;
    if ((hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->remote_ended = true;
    if (hd.type == NGHTTP2_HEADERS && s->phase == H2Stream::Phase::AwaitingHead && s->status >= 200)
      impl.deliver_head(*s, hd.stream_id);
    if ((hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) impl.end_before_upload(hd.stream_id);
    return 0;
  });
}

int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                  std::size_t len, void* user) {
  return callback(user, [&](Impl& impl) {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), len);
    H2Stream* s = impl.find(id);
    if (s == nullptr || s->phase != H2Stream::Phase::Body) {
      nghttp2_session_consume(impl.ng, id, len);  // nobody wants these bytes
      return 0;
    }
    if (s->held_size() == 0) {
      const std::size_t taken = impl.offer(*s, id, bytes);
      if (s->phase == H2Stream::Phase::Cancelled) {
        nghttp2_session_consume(impl.ng, id, len);
        return 0;
      }
      impl.give_back(*s, id, taken);
      if (taken == len) return 0;
      s->held.assign(bytes.begin() + static_cast<std::ptrdiff_t>(taken), bytes.end());
      s->held_from = 0;
      return 0;
    }
    s->held.insert(s->held.end(), bytes.begin(), bytes.end());
    return 0;
  });
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  return callback(user, [&](Impl& impl) {
    impl.on_closed(id, code);
    return 0;
  });
}

int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return callback(user, [&](Impl& impl) {
    if (frame->hd.type == NGHTTP2_HEADERS)
      if (H2Stream* s = impl.find(frame->hd.stream_id)) s->headers_sent = true;
    if (frame->hd.type == NGHTTP2_GOAWAY) impl.own_goaway_code = frame->goaway.error_code;
    return 0;
  });
}

int on_error(nghttp2_session*, int, const char* msg, std::size_t len, void* user) {
  return callback(user, [&](Impl& impl) {
    impl.library_message.assign(msg, len);
    return 0;
  });
}

ssize_t read_upload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                    std::uint32_t* flags, nghttp2_data_source*, void* user) {
  ssize_t result = 0;
  const int rv = callback(user, [&](Impl& impl) {
    H2Stream* s = impl.find(id);
    if (s == nullptr || s->phase == H2Stream::Phase::Cancelled) {
      result = NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      return 0;
    }
    const UploadPull pull =
        s->listener->on_upload_wanted(std::span(reinterpret_cast<char*>(buf), length));
    const std::size_t n = std::min(pull.size, length);
    switch (pull.kind) {
      case UploadPull::Kind::Pause:
        result = NGHTTP2_ERR_DEFERRED;
        break;
      case UploadPull::Kind::Data:
        result = n == 0 ? ssize_t{NGHTTP2_ERR_DEFERRED} : static_cast<ssize_t>(n);
        break;
      case UploadPull::Kind::End:
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        result = static_cast<ssize_t>(n);
        break;
      case UploadPull::Kind::Abort:
        impl.cancel(id);  // unless the listener did
        result = NGHTTP2_ERR_DEFERRED;
        break;
    }
    return 0;
  });
  return rv != 0 ? rv : result;
}

struct Callbacks {
  nghttp2_session_callbacks* cbs = nullptr;
  Callbacks() {
    if (nghttp2_session_callbacks_new(&cbs) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_callbacks_set_error_callback2(cbs, on_error);
  }
  ~Callbacks() { nghttp2_session_callbacks_del(cbs); }
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
};

struct Options {
  nghttp2_option* opt = nullptr;
  Options() {
    if (nghttp2_option_new(&opt) != 0) throw std::bad_alloc();
    // Windows reopen only as listeners take bytes, so a paused listener pauses the upstream.
    nghttp2_option_set_no_auto_window_update(opt, 1);
  }
  ~Options() { nghttp2_option_del(opt); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
};

}  // namespace

H2Session::Impl::Impl(const H2Limits& l) : limits(l) {
  static const Callbacks callbacks;
  const Options options;
  if (nghttp2_session_client_new2(&ng, callbacks.cbs, this, options.opt) != 0)
    throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_head_bytes)},
  };
  if (nghttp2_submit_settings(ng, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(
          ng, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(limits.connection_window)) != 0) {
    nghttp2_session_del(ng);
    throw std::bad_alloc();
  }
}

void H2Session::Impl::enter(Phase next) {
  using P = Phase;
  bool allowed = false;
  switch (phase) {
    case P::Starting:
      allowed = next == P::Ready || next == P::Draining || next == P::Ending || next == P::Closed;
      break;
    case P::Ready:
      allowed = next == P::Draining || next == P::Ending || next == P::Closed;
      break;
    case P::Draining:
      allowed = next == P::Ending || next == P::Closed;
      break;
    case P::Ending:
      allowed = next == P::Closed;
      break;
    case P::Closed:
      break;
  }
  if (!allowed) tvcr::fatal("HTTP/2 session phase change not allowed", "");
  phase = next;
}

// Body bytes the listener took (or that nobody will take) reopen the windows. Once the
// connection is closed, nghttp2 is left alone.
void H2Session::Impl::give_back(H2Stream& s, H2StreamId id, std::size_t n) {
  if (n == 0 || phase == Phase::Closed) return;
  if (s.open_in_library)
    nghttp2_session_consume(ng, id, n);
  else
    nghttp2_session_consume_connection(ng, n);
}

// Offers the bytes until the listener takes or refuses them; a listener that paused and asked
// for them again from inside its call gets them again at once. How many were taken: all or none.
std::size_t H2Session::Impl::offer(H2Stream& s, H2StreamId id, std::span<const std::byte> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s.delivering = true;
  BodyTake take = BodyTake::Pause;
  for (;;) {
    s.resume_asked = false;
    take = s.listener->on_upstream_body(data);
    if (take != BodyTake::Pause || !s.resume_asked || s.phase == H2Stream::Phase::Cancelled) break;
  }
  if (take == BodyTake::Refuse) cancel(id);  // unless the listener did
  s.delivering = false;
  if (s.phase == H2Stream::Phase::Cancelled && s.open_in_library && phase != Phase::Closed) {
    // Cancelled inside the offer: the reset cancel() left for after it goes now, or the
    // upstream would go on sending and the stream stay open on the connection.
    nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
  return take == BodyTake::Taken && s.phase != H2Stream::Phase::Cancelled ? bytes.size() : 0;
}

void H2Session::Impl::offer_held(H2Stream& s, H2StreamId id) {
  if (s.held_size() > 0) {
    const std::size_t taken = offer(s, id, std::span<const std::byte>(s.held).subspan(s.held_from));
    if (s.phase == H2Stream::Phase::Cancelled) {
      // cancel() gave the held bytes back; a record nghttp2 has closed goes now.
      if (!s.open_in_library) streams.erase(id);
      return;
    }
    give_back(s, id, taken);
    s.held_from += taken;
    if (s.held_size() > 0) return;
  }
  if (s.held.capacity() > kKeptHoldBytes)
    s.held = std::vector<std::byte>();
  else
    s.held.clear();
  s.held_from = 0;
  if (s.phase == H2Stream::Phase::EndOwed) finish(id, {});
}

void H2Session::Impl::deliver_head(H2Stream& s, H2StreamId id) {
  s.phase = H2Stream::Phase::Body;
  // The head's texts leave the record first: a listener that cancels from inside the call may
  // take the record with it. A stream's head comes once.
  http::FieldList head = std::move(s.head);
  const bool taken = s.listener->on_upstream_head(UpstreamHead{s.status, head.views()});
  if (!taken) cancel(id);  // unless the listener did
}

// The stream is reset (CANCEL) and its listener never called again. From inside an offer, the
// offer resets it once it is over, and what it holds goes with the record.
void H2Session::Impl::cancel(H2StreamId id) {
  H2Stream* s = find(id);
  if (s == nullptr || s->phase == H2Stream::Phase::Cancelled) return;
  s->phase = H2Stream::Phase::Cancelled;
  give_back(*s, id, s->held_size());
  s->held_from = s->held.size();
  if (s->delivering) return;
  s->held = std::vector<std::byte>();
  s->held_from = 0;
  if (!s->open_in_library || phase == Phase::Closed) {
    streams.erase(id);
    return;
  }
  nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// Ends a stream: its record goes first, so the listener may open another one from on_end.
void H2Session::Impl::finish(H2StreamId id, StreamEnd end) {
  const auto it = streams.find(id);
  if (it == streams.end()) return;
  H2Stream& s = it->second;
  give_back(s, id, s.held_size());
  H2StreamListener* listener = s.phase == H2Stream::Phase::Cancelled ? nullptr : s.listener;
  streams.erase(it);
  if (listener != nullptr) {
    guarded([&] { listener->on_stream_end(std::move(end.failure), end.resend); });
  }
}

// An answer complete while our request's body still goes (RFC 9113 8.1): the upstream wants no
// more of it. The answer ends now rather than once the upload has, which a slow browser could
// drag past the deadline, and the rest of the upload is reset with NO_ERROR.
void H2Session::Impl::end_before_upload(H2StreamId id) {
  H2Stream* s = find(id);
  if (s == nullptr || s->phase != H2Stream::Phase::Body || !s->open_in_library) return;
  if (nghttp2_session_get_stream_local_close(ng, id) != 0) return;  // on_closed ends it
  if (nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR) != 0) return;
  if (s->held_size() > 0) {
    s->phase = H2Stream::Phase::EndOwed;  // the held bytes go first, on resume_body
    return;
  }
  finish(id, {});
}

void H2Session::Impl::on_closed(H2StreamId id, std::uint32_t code) {
  --active_in_library;
  H2Stream* s = find(id);
  if (s == nullptr) return;
  s->open_in_library = false;
  if (s->phase == H2Stream::Phase::Cancelled) return finish(id, {});
  if (s->phase == H2Stream::Phase::EndOwed) return;  // complete; its held bytes still go
  if (s->head_too_large) return finish(id, {Failure{FailureKind::HeadTooLarge, {}}, Resend::No});
  if (s->remote_ended && s->phase == H2Stream::Phase::Body) {
    if (s->held_size() == 0) return finish(id, {});
    s->phase = H2Stream::Phase::EndOwed;
    return;
  }
  if (!s->headers_sent || code == NGHTTP2_REFUSED_STREAM) return finish(id, refused_end());
  if (phase == Phase::Ending || phase == Phase::Closed) {
    return finish(id, failed_end(ending_text(), Resend::MaybeProcessed));
  }
  finish(id,
         failed_end(s->peer_reset ? text::peer_reset(code) : text::local_reset(code), Resend::No));
}

// Streams whose HEADERS are still queued when a SETTINGS lowers the limit below them (opened in
// the same turn, on the limit known until then): nghttp2 holds their HEADERS back until earlier
// streams end, which may be never within their deadlines. The upstream has not seen them, so they
// go elsewhere now; nghttp2 drops their HEADERS when it comes to them.
void H2Session::Impl::shed_held_streams() {
  const std::size_t limit = stream_limit();
  if (streams.size() <= limit) return;  // every SETTINGS comes here: most leave nothing out
  std::size_t sent = 0;
  std::vector<H2StreamId> held_back;
  for (const auto& [id, s] : streams) {
    if (s.phase == H2Stream::Phase::Cancelled || !s.open_in_library) continue;
    if (s.headers_sent) {
      ++sent;
    } else {
      held_back.push_back(id);
    }
  }
  if (sent + held_back.size() <= limit) return;
  std::sort(held_back.begin(), held_back.end());  // nghttp2 sends them in this order
  const std::size_t keep = limit > sent ? limit - sent : 0;
  for (std::size_t i = keep; i < held_back.size(); ++i) {
    // Without the reset its HEADERS would still go later: the request must not go twice.
    if (nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, held_back[i], NGHTTP2_REFUSED_STREAM)) {
      continue;
    }
    H2Stream& s = streams.at(held_back[i]);
    H2StreamListener* listener = s.listener;
    s.phase = H2Stream::Phase::Cancelled;  // its record goes when nghttp2 closes it
    guarded([&] {
      StreamEnd end = refused_end();
      listener->on_stream_end(std::move(end.failure), end.resend);
    });
  }
}

std::string H2Session::Impl::ending_text() const {
  if (!internal_failure.empty()) return internal_failure;
  if (phase == Phase::Starting) return std::string(text::kNoPreface);
  if (goaway_received && goaway_code != NGHTTP2_NO_ERROR) return text::goaway(goaway_code);
  if (!library_message.empty()) return text::protocol(library_message);
  if (own_goaway_code != NGHTTP2_NO_ERROR) return text::broken(own_goaway_code);
  return std::string(text::kEnded);
}

// Every stream still open ends: the ones the upstream never saw are safe to send again.
void H2Session::Impl::fail_connection(std::string_view why, Phase next) {
  const bool connecting = phase == Phase::Starting;
  if (phase != Phase::Closed && phase != next) enter(next);
  std::vector<H2StreamId> ids;
  ids.reserve(streams.size());
  for (const auto& [id, s] : streams) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const H2StreamId id : ids) {
    H2Stream* s = find(id);
    if (s == nullptr) continue;
    if (s->phase == H2Stream::Phase::EndOwed) continue;  // complete: its held bytes still go
    if (!s->headers_sent) {
      finish(id, refused_end(connecting));
    } else {
      finish(id, failed_end(why, Resend::MaybeProcessed, connecting));
    }
  }
}

// After nghttp2 read or wrote: a fatal library error, or a connection nghttp2 has given up
// (it sent or queued GOAWAY with an error), ends every stream.
void H2Session::Impl::after_library_call(ssize_t rv) {
  if (phase == Phase::Closed || phase == Phase::Ending) return;
  if (rv < 0) {
    // The library's state may be broken: nothing more is read from or written to it.
    const std::string why =
        internal_failure.empty() ? text::library(static_cast<int>(rv)) : internal_failure;
    fail_connection(why, Phase::Closed);
    return;
  }
  if (nghttp2_session_want_read(ng) != 0) return;
  if (phase == Phase::Draining && streams.empty() && !goaway_received) return;  // our own GOAWAY
  if (phase == Phase::Draining && streams.empty() && goaway_code == NGHTTP2_NO_ERROR) return;
  if (!goaway_received && library_message.empty() && internal_failure.empty()) {
    // nghttp2 closed the connection on its own without saying why (a header block it could not
    // decode, a frame too large, a window overrun): what it queued goes out now, so that the
    // stream it reset ends with that reset's code and the others with its GOAWAY's.
    take_output(SIZE_MAX);
  }
  const std::string why = ending_text();
  fail_connection(why, Phase::Ending);
}

ssize_t H2Session::Impl::take_output(std::size_t limit) {
  ssize_t rv = 0;
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    rv = nghttp2_session_mem_send(ng, &data);
    if (rv <= 0) break;
    const auto* p = reinterpret_cast<const std::byte*>(data);
    out.insert(out.end(), p, p + rv);
  }
  return rv;
}

bool H2Session::Impl::all_done() const {
  switch (phase) {
    case Phase::Closed:
      return true;
    case Phase::Ending:
      return out_sent == out.size() && nghttp2_session_want_write(ng) == 0;
    case Phase::Draining:
      return streams.empty() && out_sent == out.size() && nghttp2_session_want_write(ng) == 0;
    case Phase::Starting:
    case Phase::Ready:
      return false;
  }
  return false;
}

H2Session::H2Session(const H2Limits& limits) : impl_(std::make_unique<Impl>(limits)) {}
H2Session::~H2Session() = default;
H2Session::H2Session(H2Session&&) noexcept = default;
H2Session& H2Session::operator=(H2Session&&) noexcept = default;

H2Session::Opened H2Session::open(const H2Request& request, H2StreamListener& listener) {
  Impl& m = *impl_;
  if (!usable() || m.active_in_library >= m.stream_limit()) return {Open::NotNow, 0};
  if (!acceptable(request)) return {Open::BadRequest, 0};
  m.nv_scratch.clear();
  m.nv_scratch.push_back(make_nv(":method", request.method));
  m.nv_scratch.push_back(make_nv(":scheme", request.scheme));
  m.nv_scratch.push_back(make_nv(":authority", request.authority));
  m.nv_scratch.push_back(make_nv(":path", request.path));
  for (const H2Field& f : request.fields) m.nv_scratch.push_back(make_nv(f.name, f.value));
  nghttp2_data_provider upload{};
  upload.read_callback = read_upload;
  const std::int32_t id =
      nghttp2_submit_request(m.ng, nullptr, m.nv_scratch.data(), m.nv_scratch.size(),
                             request.has_body ? &upload : nullptr, nullptr);
  if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) return {Open::NotNow, 0};
  if (id < 0) return {Open::BadRequest, 0};
  H2Stream& s = m.streams[id];
  s.listener = &listener;
  ++m.active_in_library;
  return {Open::Opened, id};
}

void H2Session::cancel(H2StreamId stream) {
  impl_->cancel(stream);
}

void H2Session::resume_upload(H2StreamId stream) {
  Impl& m = *impl_;
  H2Stream* s = m.find(stream);
  if (s == nullptr || !s->open_in_library || m.phase == Impl::Phase::Closed) return;
  nghttp2_session_resume_data(m.ng, stream);  // fails harmlessly when nothing was deferred
}

void H2Session::resume_body(H2StreamId stream) {
  Impl& m = *impl_;
  H2Stream* s = m.find(stream);
  if (s == nullptr || s->phase == H2Stream::Phase::Cancelled) return;
  if (s->delivering) {
    s->resume_asked = true;
    return;
  }
  if (s->phase != H2Stream::Phase::Body && s->phase != H2Stream::Phase::EndOwed) return;
  m.guarded([&] { m.offer_held(*s, stream); });
  if (!m.internal_failure.empty()) {
    const std::string why = m.internal_failure;
    m.fail_connection(why, Impl::Phase::Closed);
  }
}

void H2Session::close_gracefully() {
  Impl& m = *impl_;
  if (m.phase != Impl::Phase::Starting && m.phase != Impl::Phase::Ready) return;
  // A client's GOAWAY names the last stream the server started: we take none.
  nghttp2_submit_goaway(m.ng, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
  m.enter(Impl::Phase::Draining);
}

void H2Session::receive(std::span<const std::byte> bytes) {
  Impl& m = *impl_;
  if (m.phase == Impl::Phase::Ending || m.phase == Impl::Phase::Closed) return;
  const ssize_t rv = nghttp2_session_mem_recv(
      m.ng, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  m.after_library_call(rv);
}

void H2Session::receive_end(std::string_view io_error) {
  Impl& m = *impl_;
  if (m.phase == Impl::Phase::Closed) return;
  std::string why = m.ending_text();
  if (why == text::kEnded) why = text::kClosed;
  // A reset or a failed read says more than "no preface" or "closed" would.
  if (!io_error.empty() && m.internal_failure.empty()) {
    why = failure_text(Failure{FailureKind::Receive, std::string(io_error)});
  }
  m.fail_connection(why, Impl::Phase::Closed);
  // Complete streams whose held bytes still wait keep them; the listener takes them by resume.
}

bool H2Session::wants_write() const {
  const Impl& m = *impl_;
  if (m.phase == Impl::Phase::Closed) return false;
  return m.out_sent < m.out.size() || nghttp2_session_want_write(m.ng) != 0;
}

std::span<const std::byte> H2Session::output() {
  Impl& m = *impl_;
  if (m.phase == Impl::Phase::Closed) return {};
  if (m.out_sent == m.out.size()) {
    m.out.clear();
    m.out_sent = 0;
    m.after_library_call(m.take_output(kOutputBatch));
  }
  if (m.phase == Impl::Phase::Closed) return {};
  return std::span<const std::byte>(m.out).subspan(m.out_sent);
}

void H2Session::output_sent(std::size_t n) {
  Impl& m = *impl_;
  m.out_sent = std::min(m.out.size(), m.out_sent + n);
  // An idle connection keeps no large output buffer from an upload or a burst.
  if (m.out_sent == m.out.size() && m.out.capacity() > kKeptOutputBytes) {
    m.out = std::vector<std::byte>();
    m.out_sent = 0;
  }
}

bool H2Session::idle() const {
  return impl_->streams.empty();
}

bool H2Session::usable() const {
  const Impl& m = *impl_;
  return (m.phase == Impl::Phase::Starting || m.phase == Impl::Phase::Ready) &&
         nghttp2_session_check_request_allowed(m.ng) != 0;
}

bool H2Session::send_window_open() const {
  return nghttp2_session_get_remote_window_size(impl_->ng) > 0;
}

std::size_t H2Session::stream_limit() const {
  return impl_->stream_limit();
}

bool H2Session::settled() const {
  return impl_->phase != Impl::Phase::Starting;
}

bool H2Session::finished() const {
  return impl_->all_done();
}

std::size_t H2Session::open_streams() const {
  return impl_->streams.size();
}

}  // namespace tvcr::forward
