// The HTTP/2 client session against a scripted server made of nghttp2's own server session, and
// against hand-made hostile bytes. Bytes pass between the two in memory.
#include "forward/h2_session.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tvcr::forward {
namespace {

// How a stream ended, as these tests tell the ends apart.
enum class Kind { Complete, Refused, Reset, ConnectionFailed, HeadTooLarge };

// The failure's own kind is looked at before the resend value, so an oversized head is told apart
// whatever the session says about resending. The other failures differ only by resend: a request
// the upstream did not process, one it may have processed, and one not to be sent again.
Kind kind_of(const std::optional<Failure>& failure, Resend resend) {
  if (!failure) return Kind::Complete;
  if (failure->kind == FailureKind::HeadTooLarge) return Kind::HeadTooLarge;
  switch (resend) {
    case Resend::Unprocessed:
      return Kind::Refused;
    case Resend::MaybeProcessed:
      return Kind::ConnectionFailed;
    case Resend::No:
      break;
  }
  return Kind::Reset;
}

std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// What the scripted server saw of one request, and what it still has to send of its answer.
struct PeerStream {
  std::map<std::string, std::string> fields;  // pseudo-headers included
  std::string body;
  bool ended = false;  // END_STREAM from the client
  // Starts at a value no test expects, because NO_ERROR is 0: a zero default would let a check for
  // a NO_ERROR reset pass without any RST_STREAM having arrived.
  std::uint32_t reset_code = ~0u;
  std::string answer;  // body bytes not sent yet
  bool answer_ends = false;
  std::size_t data_sent = 0;
};

// A scripted HTTP/2 server: nghttp2's server session, driven by the test.
class Peer {
 public:
  // nghttp2 copies the callbacks into the session, so they can be deleted right after. SETTINGS is
  // submitted here because it has to be the first frame a server sends; it leaves with the first
  // take_output.
  explicit Peer(std::vector<nghttp2_settings_entry> settings = {}) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    nghttp2_session_server_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Peer() { nghttp2_session_del(ng_); }
  // The session keeps this object's address as its user data and the destructor deletes the
  // session, so a copy would send callbacks to the wrong Peer and delete the session twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void feed(std::span<const std::byte> in) {
    const auto rv =
        nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(in.data()), in.size());
    // nghttp2 either takes the whole input or returns a negative error, so a shorter count means
    // the client sent something the server could not accept.
    ASSERT_EQ(rv, static_cast<ssize_t>(in.size())) << nghttp2_strerror(static_cast<int>(rv));
  }
  std::string take_output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // The returned pointer holds only until the next call into the session, hence the copy into
      // out on each turn. Zero means nothing is left; an error ends the loop as well.
      const auto n = nghttp2_session_mem_send(ng_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

  // The answer: a head, then `body` (more may follow with send_more), ending when `end`.
  void respond(std::int32_t id, unsigned status, std::string body = {}, bool end = true,
               std::vector<std::pair<std::string, std::string>> fields = {}) {
    auto& s = streams[id];
    s.answer = std::move(body);
    s.answer_ends = end;
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nv{nv_of(":status", code)};
    for (auto& [n, v] : fields) nv.push_back(nv_of(n, v));
    nghttp2_data_provider prd{};
    prd.source.ptr = this;
    prd.read_callback = read_answer;
    // Without a provider nghttp2 puts END_STREAM on the HEADERS frame. An empty body with end =
    // false still needs the provider, which then defers and leaves the stream open.
    const bool bodiless = end && s.answer.empty();
    ASSERT_EQ(nghttp2_submit_response(ng_, id, nv.data(), nv.size(), bodiless ? nullptr : &prd), 0);
  }
  void interim(std::int32_t id, unsigned status) {
    const std::string code = std::to_string(status);
    nghttp2_nv nv = nv_of(":status", code);
    ASSERT_EQ(nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, id, nullptr, &nv, 1, nullptr), 0);
  }
  void send_more(std::int32_t id, std::string_view more, bool end) {
    auto& s = streams[id];
    s.answer.append(more);
    s.answer_ends = end;
    nghttp2_session_resume_data(ng_, id);
  }
  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, code);
  }
  void goaway(std::int32_t last_id, std::uint32_t code) {
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, last_id, code, nullptr, 0);
  }
  void ping() {
    const std::uint8_t opaque[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, opaque);
  }

  std::map<std::int32_t, PeerStream> streams;
  int pings_answered = 0;
  bool goaway_seen = false;

 private:
  // The entry points into the caller's strings. With no NO_COPY flag set, nghttp2 copies them at
  // submit, so they have to live until that call returns and no longer. The casts only satisfy the
  // C struct.
  static nghttp2_nv nv_of(std::string_view n, std::string_view v) {
    return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
            NGHTTP2_NV_FLAG_NONE};
  }
  static Peer& self(void* p) { return *static_cast<Peer*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* n,
                       std::size_t nl, const std::uint8_t* v, std::size_t vl, std::uint8_t,
                       void* p) {
    self(p).streams[f->hd.stream_id].fields[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    Peer& peer = self(p);
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK) != 0) ++peer.pings_answered;
    if (f->hd.type == NGHTTP2_GOAWAY) peer.goaway_seen = true;
    if (f->hd.type == NGHTTP2_RST_STREAM)
      peer.streams[f->hd.stream_id].reset_code = f->rst_stream.error_code;
    // A request without a body ends on its HEADERS frame, one with a body on a DATA frame, so both
    // types are checked for the flag.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) &&
        (f->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      peer.streams[f->hd.stream_id].ended = true;
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* d,
                     std::size_t len, void* p) {
    self(p).streams[id].body.append(reinterpret_cast<const char*>(d), len);
    return 0;
  }
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* f, void* p) {
    // Counts the DATA payload that really left, the quantity flow control limits, and not what is
    // still queued in answer.
    if (f->hd.type == NGHTTP2_DATA) self(p).streams[f->hd.stream_id].data_sent += f->hd.length;
    return 0;
  }
  // Called by nghttp2 whenever the stream has window to send. For "hello" with end set, one call
  // copies 5 bytes and flags EOF. With end unset, the call after those 5 bytes finds nothing and
  // defers, since returning 0 without EOF would say there is an empty frame to send.
  static ssize_t read_answer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t len,
                             std::uint32_t* flags, nghttp2_data_source*, void* p) {
    auto& s = self(p).streams[id];
    const std::size_t n = std::min(len, s.answer.size());
    std::memcpy(buf, s.answer.data(), n);
    s.answer.erase(0, n);
    if (s.answer.empty() && s.answer_ends) *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (n == 0 && !s.answer_ends) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* ng_ = nullptr;
};

// Records one stream's events; takes every body piece, none while paused.
struct Recorder final : H2StreamListener {
  unsigned status = 0;
  int heads = 0;
  std::map<std::string, std::string> fields;
  std::string body;
  std::vector<Kind> ends;
  std::string end_text;
  bool connecting = false;
  bool paused = false;
  std::string upload;  // bytes to give; what is left after `upload_done` ends the body
  bool upload_done = false;
  int pulls = 0;
  bool throw_on_head = false;
  // What the listener does with a body piece instead of taking it: nothing, refuse it, or
  // cancel its stream through `session` and refuse it.
  enum class Quit { Never, Refuse, Cancel } quit = Quit::Never;
  // Both this and id have to be set before a body piece arrives when quit is Cancel, as
  // on_upstream_body uses them unchecked.
  H2Session* session = nullptr;
  H2StreamId id = 0;

  bool on_upstream_head(const UpstreamHead& head) override {
    if (throw_on_head) throw std::runtime_error("listener broke");
    ++heads;
    status = head.status;
    for (const auto& f : head.fields) fields[std::string(f.name)] = std::string(f.value);
    return true;
  }
  // Cancel re-enters the session from inside its own callback and then refuses the piece too, so
  // the session meets both signals for one stream. A paused piece is not recorded here; the
  // session has to offer it again after resume_body.
  BodyTake on_upstream_body(std::string_view data) override {
    if (quit == Quit::Cancel) session->cancel(id);
    if (quit != Quit::Never) return BodyTake::Refuse;
    if (paused) return BodyTake::Pause;
    body.append(data);
    return BodyTake::Taken;
  }
  UploadPull on_upload_wanted(std::span<char> room) override {
    ++pulls;
    const std::size_t n = std::min(room.size(), upload.size());
    std::memcpy(room.data(), upload.data(), n);
    upload.erase(0, n);
    // The last bytes and the end travel in one pull: "second part" with upload_done set gives End
    // with 11. With upload_done unset, the same bytes give Data with 11, and the next pull gives
    // Pause.
    if (upload.empty() && upload_done) return {UploadPull::Kind::End, n};
    if (n == 0) return {UploadPull::Kind::Pause, 0};
    return {UploadPull::Kind::Data, n};
  }
  void on_stream_end(std::optional<Failure> failure, Resend resend) override {
    // Appended rather than stored, so that a second end for the same stream shows up: ended()
    // demands exactly one.
    ends.push_back(kind_of(failure, resend));
    end_text = failure ? failure->detail : std::string();
    connecting = failure && failure->kind == FailureKind::Http2Connect;
  }
  bool ended(Kind k) const { return ends.size() == 1 && ends[0] == k; }
};

class H2SessionTest : public ::testing::Test {
 public:
  // Passes bytes both ways until neither side has anything to say.
  void pump(Peer& peer) {
    // One round passes on all the client has to say, then all the server has. A round that moves
    // nothing means both are quiet. The cap turns two sides that answer each other without end
    // into a test failure instead of a hang.
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      while (client.wants_write()) {
        const auto out = client.output();
        if (out.empty()) break;
        peer.feed(out);
        client.output_sent(out.size());
        moved = true;
      }
      const std::string back = peer.take_output();
      if (!back.empty()) {
        client.receive(bytes_of(back));
        moved = true;
      }
      if (!moved) return;
    }
    FAIL() << "the two sessions never went quiet";
  }
  // Writes what the client has to say into the void.
  std::string drain() {
    // Used where the test writes the server's bytes by hand. Draining matters for the outcome too:
    // once the HEADERS have left, a lost connection counts as maybe processed, while an unsent
    // request is refused.
    std::string all;
    while (client.wants_write()) {
      const auto out = client.output();
      if (out.empty()) break;
      all.append(reinterpret_cast<const char*>(out.data()), out.size());
      client.output_sent(out.size());
    }
    return all;
  }
  // The method stays GET even with body set; that flag alone asks for an upload. The result is
  // checked with EXPECT because ASSERT cannot be used in a function that returns a value. The
  // recorder has to stay in place while its stream is open.
  H2StreamId open(Recorder& r, bool body = false, std::vector<H2Field> fields = {}) {
    const H2Request req{"GET", "https", "api.example", "/v1/items?x=1", fields, body};
    const auto opened = client.open(req, r);
    EXPECT_EQ(opened.result, H2Session::Open::Opened);
    return opened.stream;
  }

  // A fresh session with these windows, and one stream whose listener takes nothing while the
  // server sends `answer` (as much of it as the windows let through).
  H2StreamId answer_paused(Peer& peer, Recorder& r, std::uint32_t stream_window,
                           std::uint32_t connection_window, std::string answer) {
    limits.stream_window = stream_window;
    limits.connection_window = connection_window;
    // The session is built from the limits, so changing them means replacing it, before any stream
    // is opened.
    client = H2Session(limits);
    r.paused = true;
    const auto id = open(r);
    // Delivers the request together with the client's SETTINGS, so the server knows the windows
    // before it starts on the answer.
    pump(peer);
    peer.respond(id, 200, std::move(answer), true);
    pump(peer);
    return id;
  }

  // Declared before client, whose initializer reads it.
  H2Limits limits;
  H2Session client{limits};
};

TEST_F(H2SessionTest, GetWithoutBodyCarriesTheRequestAndReturnsTheHead) {
  Peer peer;
  Recorder r;
  const std::vector<H2Field> fields{{"accept", "application/json"},
                                    {"x-forwarded-for", "10.0.0.1"}};
  const auto id = open(r, false, fields);
  pump(peer);
  const PeerStream& seen = peer.streams[id];
  EXPECT_EQ(seen.fields.at(":method"), "GET");
  EXPECT_EQ(seen.fields.at(":scheme"), "https");
  EXPECT_EQ(seen.fields.at(":authority"), "api.example");
  EXPECT_EQ(seen.fields.at(":path"), "/v1/items?x=1");
  EXPECT_EQ(seen.fields.at("accept"), "application/json");
  EXPECT_EQ(seen.fields.at("x-forwarded-for"), "10.0.0.1");
  EXPECT_TRUE(seen.ended);
  EXPECT_TRUE(seen.body.empty());

  peer.interim(id, 103);
  peer.respond(id, 200, "hello", true, {{"content-type", "text/plain"}, {"set-cookie", "a=1"}});
  pump(peer);
  EXPECT_EQ(r.heads, 1);  // the 103 was skipped
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.fields.at("content-type"), "text/plain");
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.ended(Kind::Complete));
  // The end of a stream leaves the connection open: idle says no stream remains, usable that
  // another may be opened.
  EXPECT_TRUE(client.idle());
  EXPECT_TRUE(client.usable());
}

// The first pull gives 11 bytes and the next one pauses. From there the session must wait for
// resume_upload, after which a single pull brings the remaining 11 bytes and the end.
TEST_F(H2SessionTest, PostStreamsItsBodyAndAPausedUploadResumes) {
  Peer peer;
  Recorder r;
  r.upload = "first part,";
  const auto id = open(r, true);
  pump(peer);
  EXPECT_EQ(peer.streams[id].body, "first part,");
  EXPECT_FALSE(peer.streams[id].ended);
  const int pulls = r.pulls;
  pump(peer);
  EXPECT_EQ(r.pulls, pulls);  // waiting for bytes does not poll

  r.upload = "second part";
  r.upload_done = true;
  client.resume_upload(id);
  pump(peer);
  EXPECT_EQ(peer.streams[id].body, "first part,second part");
  EXPECT_TRUE(peer.streams[id].ended);
  peer.respond(id, 201);
  pump(peer);
  EXPECT_EQ(r.status, 201u);
  EXPECT_TRUE(r.ended(Kind::Complete));
}

// An answer complete while the upload still goes: it ends at once, whether the listener takes its
// bytes now or later, and the rest of the upload is reset with NO_ERROR.
TEST_F(H2SessionTest, AnAnswerCompleteBeforeTheUploadEndsTheStreamAtOnce) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused listener" : "listener taking");
    // A new session for each pass, to match the new Peer: stream ids, header compression state and
    // windows belong to one pair of endpoints and cannot carry over to another.
    client = H2Session(limits);
    Peer peer;
    Recorder r;
    r.paused = paused;
    r.upload = "part,";  // and more to come
    const auto id = open(r, true);
    pump(peer);
    peer.respond(id, 401, "denied", true);
    pump(peer);
    if (paused) {
      // The server's END_STREAM is in, but its bytes are still held back, and reporting the end
      // now would put it before the body.
      EXPECT_TRUE(r.ends.empty());
      r.paused = false;
      client.resume_body(id);
      pump(peer);
    }
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "denied");
    EXPECT_TRUE(r.ended(Kind::Complete));
    EXPECT_EQ(peer.streams[id].reset_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_TRUE(client.idle());
    EXPECT_TRUE(client.usable());
  }
}

TEST_F(H2SessionTest, APausedListenerKeepsTheWindowClosedAndGetsEveryByteOnResume) {
  Peer peer;
  Recorder r;
  std::string answer;
  // Counting numbers instead of one repeated letter, so a lost, doubled or reordered piece changes
  // the comparison. At 1 MiB the answer is 16 times the stream window and cannot arrive without
  // window updates.
  for (int i = 0; answer.size() < 1024 * 1024; ++i) answer += std::to_string(i) + ",";
  const auto id = answer_paused(peer, r, 64 * 1024, 128 * 1024, answer);
  // The server could send the stream's window and no byte more.
  EXPECT_LE(peer.streams[id].data_sent, limits.stream_window);
  // Guards the bound above from passing because the server sent nothing at all.
  EXPECT_GT(peer.streams[id].data_sent, 0u);
  EXPECT_TRUE(r.body.empty());

  r.paused = false;
  // Each turn hands over what is held, and the pump then carries the window updates out and more
  // of the body in, until the end is recorded.
  while (r.ends.empty()) {
    client.resume_body(id);
    pump(peer);
  }
  EXPECT_EQ(r.body, answer);
  EXPECT_TRUE(r.ended(Kind::Complete));
}

TEST_F(H2SessionTest, ManyConcurrentStreamsEachGetTheirOwnAnswer) {
  Peer peer;
  // Created at full size, because open takes references that a growing vector would leave
  // dangling.
  std::vector<Recorder> recorders(60);
  std::vector<H2StreamId> ids;
  for (auto& r : recorders) ids.push_back(open(r));
  pump(peer);
  // Answered last to first, with padding from 0 to 29,500 bytes, so answers matched to streams by
  // order of arrival would give the wrong text or length.
  for (std::size_t i = ids.size(); i-- > 0;)
    peer.respond(ids[i], 200, "answer " + std::to_string(i) + std::string(i * 500, 'x'));
  pump(peer);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(recorders[i].body, "answer " + std::to_string(i) + std::string(i * 500, 'x'));
    EXPECT_TRUE(recorders[i].ended(Kind::Complete));
  }
  EXPECT_TRUE(client.idle());
}

TEST_F(H2SessionTest, OneStreamAtATimeWhenThePeerAllowsOne) {
  Peer peer({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  // Brings in the server's limit before anything is opened, so the second open is turned down on
  // the spot with NotNow and its recorder can be used again. In the next test the limit comes
  // after the opens.
  pump(peer);
  Recorder first, second;
  const auto id = open(first);
  const H2Request req{"GET", "https", "api.example", "/v1/x", {}, false};
  EXPECT_EQ(client.open(req, second).result, H2Session::Open::NotNow);
  pump(peer);
  peer.respond(id, 200, "one");
  pump(peer);
  EXPECT_TRUE(first.ended(Kind::Complete));
  const auto again = client.open(req, second);
  ASSERT_EQ(again.result, H2Session::Open::Opened);
  pump(peer);
  peer.respond(again.stream, 200, "two");
  pump(peer);
  EXPECT_EQ(second.body, "two");
}

// Streams opened before the upstream's SETTINGS, beyond the limit those SETTINGS set: the
// upstream never sees them, and they end at once as refused (to go elsewhere) rather than wait
// for the first to end.
TEST_F(H2SessionTest, StreamsALaterLimitLeavesOutAreRefusedUnsent) {
  Peer peer({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}});
  Recorder first, second, third;
  const auto id = open(first);
  open(second);
  open(third);
  // Handed over directly because pump writes the client's side first, which would send all three
  // HEADERS before the limit was read.
  client.receive(bytes_of(peer.take_output()));  // the limit comes before our HEADERS go
  EXPECT_TRUE(second.ended(Kind::Refused));
  EXPECT_TRUE(third.ended(Kind::Refused));
  pump(peer);
  peer.respond(id, 200, "one");
  pump(peer);
  EXPECT_TRUE(first.ended(Kind::Complete));
  EXPECT_EQ(first.body, "one");
  // An entry appears when a header arrives or a test looks an id up. The refused ids are not
  // looked up here, so a count of 1 shows that their HEADERS stayed unsent.
  EXPECT_EQ(peer.streams.size(), 1u);
  EXPECT_TRUE(client.idle());
}

TEST_F(H2SessionTest, AZeroWindowThatNeverOpensLeavesTheUploadWaitingUntilCancelled) {
  Peer peer({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  // The zero window has to be known before the upload starts; otherwise the client would send
  // under HTTP/2's default window of 65,535 bytes.
  pump(peer);
  Recorder r;
  r.upload = std::string(100000, 'u');
  const auto id = open(r, true);
  pump(peer);
  EXPECT_EQ(r.pulls, 0);  // no room: the body is not even asked for
  // An owner that writes while wants_write holds would spin if a blocked upload counted as output.
  EXPECT_FALSE(client.wants_write());
  EXPECT_EQ(peer.streams[id].body, "");
  for (int i = 0; i < 3; ++i) pump(peer);  // nothing turns over
  EXPECT_EQ(r.pulls, 0);

  client.cancel(id);  // the owner's deadline
  pump(peer);
  EXPECT_EQ(peer.streams[id].reset_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_TRUE(r.ends.empty());  // a cancelled stream's listener hears nothing more
  EXPECT_TRUE(client.idle());
  EXPECT_TRUE(client.usable());
}

TEST_F(H2SessionTest, CancellingAPausedStreamGivesItsWindowBackToTheConnection) {
  Peer peer;
  Recorder stalled;
  // 200,000 bytes against two windows of 64 KiB: the server runs out of both with the listener
  // holding everything, so the cancelled stream owns all of the connection's credit.
  const auto id = answer_paused(peer, stalled, 64 * 1024, 64 * 1024, std::string(200000, 's'));
  client.cancel(id);
  pump(peer);
  // The whole connection window had gone to the cancelled stream; it must be usable again.
  Recorder next;
  const auto id2 = open(next);
  pump(peer);
  // More than twice the connection window, so the answer can finish only if the cancelled stream's
  // credit came back and updates keep flowing.
  peer.respond(id2, 200, std::string(150000, 'n'), true);
  pump(peer);
  EXPECT_EQ(next.body.size(), 150000u);
  EXPECT_TRUE(next.ended(Kind::Complete));
}

TEST_F(H2SessionTest, RefusesMalformedAndConnectionSpecificFields) {
  Recorder r;
  // HTTP/2 has no connection or transfer-encoding fields, allows te to say only trailers, and
  // wants lower-case names. A line break in a value is malformed, and a pseudo-header among the
  // ordinary fields would clash with the request's own path.
  const std::vector<std::vector<H2Field>> bad{{{"connection", "keep-alive"}},
                                              {{"transfer-encoding", "chunked"}},
                                              {{"host", "x"}},
                                              {{"Accept", "upper-case name"}},
                                              {{"x-a", "line\r\nbreak"}},
                                              {{"te", "gzip"}},
                                              {{":path", "/other"}}};
  for (const auto& fields : bad) {
    const H2Request req{"GET", "https", "api.example", "/", fields, false};
    EXPECT_EQ(client.open(req, r).result, H2Session::Open::BadRequest) << fields[0].name;
  }
  const H2Request no_path{"GET", "https", "api.example", "", {}, false};
  EXPECT_EQ(client.open(no_path, r).result, H2Session::Open::BadRequest);
  // A request turned down as bad must leave no stream behind, or the connection would count it as
  // busy.
  EXPECT_TRUE(client.idle());
}

TEST_F(H2SessionTest, AnswersPingsAndClosesGracefully) {
  Peer peer;
  Recorder r;
  const auto id = open(r);
  pump(peer);
  peer.ping();
  pump(peer);
  EXPECT_EQ(peer.pings_answered, 1);

  client.close_gracefully();
  // Checked before the pump: new requests are turned away from the moment of the call, not from
  // when the GOAWAY is written.
  EXPECT_FALSE(client.usable());
  pump(peer);
  EXPECT_TRUE(peer.goaway_seen);
  EXPECT_FALSE(client.finished());  // the open stream still runs
  peer.respond(id, 200, "last");
  pump(peer);
  EXPECT_TRUE(r.ended(Kind::Complete));
  EXPECT_TRUE(client.finished());
}

// A listener that gives up on its stream inside a body piece (refusing it, or cancelling from
// there) is never called again; the upstream hears the stream is cancelled, so that it stops
// sending and the stream does not stay open on the connection.
TEST_F(H2SessionTest, AStreamGivenUpInsideABodyPieceIsReset) {
  for (const auto quit : {Recorder::Quit::Refuse, Recorder::Quit::Cancel}) {
    SCOPED_TRACE(quit == Recorder::Quit::Refuse ? "refused" : "cancelled");
    client = H2Session(limits);
    Peer peer;
    Recorder r;
    r.quit = quit;
    r.session = &client;
    // The id is known in time, since the server has not even seen the request yet and no body
    // piece can come before the pump.
    r.id = open(r);
    pump(peer);
    // The answer stays unfinished, so the server does not end the stream; idle below can hold only
    // because the client reset it.
    peer.respond(r.id, 200, "part of it", false);
    pump(peer);
    EXPECT_EQ(r.heads, 1);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.ends.empty());
    EXPECT_EQ(peer.streams[r.id].reset_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
    EXPECT_TRUE(client.idle());
    EXPECT_TRUE(client.usable());
  }
}

TEST_F(H2SessionTest, AListenerThatThrowsFailsTheConnectionNotTheProcess) {
  Peer peer;
  Recorder thrower, other;
  thrower.throw_on_head = true;
  const auto id = open(thrower);
  open(other);
  pump(peer);
  peer.respond(id, 200, "x");
  pump(peer);
  EXPECT_TRUE(thrower.ended(Kind::ConnectionFailed));
  EXPECT_TRUE(other.ended(Kind::ConnectionFailed));
  // Looks at the stream whose listener behaved: the connection's failure has to carry its cause to
  // that stream as well, not just to the one that threw.
  EXPECT_NE(other.end_text.find("listener broke"), std::string::npos) << other.end_text;
  EXPECT_FALSE(client.usable());
}

// Hostile upstreams, each a script over a few open streams and the ends they must give.
struct HostileCase {
  const char* name;
  int streams;
  std::function<void(H2SessionTest&, Peer&, const std::vector<H2StreamId>&)> script;
  // One end per stream in opening order. The test indexes this by stream, so it needs at least as
  // many entries as streams says.
  std::vector<Kind> ends;
  // The error code whose name must appear in the first stream's text. Zero skips the check, so a
  // case cannot use it to ask for NO_ERROR.
  std::uint32_t code_of_first = 0;
  const char* text_of_last = "";
};

class H2HostileTest : public H2SessionTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(H2HostileTest, EndsEveryStreamAsExpected) {
  const HostileCase& c = GetParam();
  Peer peer;
  std::vector<Recorder> recorders(static_cast<std::size_t>(c.streams));
  std::vector<H2StreamId> ids;
  for (auto& r : recorders) ids.push_back(open(r));
  // Scripts start with the requests already at the server, so their resets and GOAWAYs concern
  // streams it knows.
  pump(peer);
  c.script(*this, peer, ids);
  pump(peer);
  for (std::size_t i = 0; i < recorders.size(); ++i)
    EXPECT_TRUE(recorders[i].ended(c.ends[i]))
        << "stream " << i << " ends " << recorders[i].ends.size() << " " << recorders[i].end_text;
  if (c.code_of_first != 0) {
    EXPECT_NE(recorders.front().end_text.find(nghttp2_http2_strerror(c.code_of_first)),
              std::string::npos)
        << recorders.front().end_text;
  }
  EXPECT_NE(recorders.back().end_text.find(c.text_of_last), std::string::npos)
      << recorders.back().end_text;
  EXPECT_TRUE(client.idle());
}

INSTANTIATE_TEST_SUITE_P(
    Upstreams, H2HostileTest,
    ::testing::Values(
        HostileCase{"RefusedStreamIsSafeToRetry",
                    1,
                    [](H2SessionTest&, Peer& p, const auto& ids) {
                      // In HTTP/2 this code promises that the request was not processed, which is
                      // why the end allows a resend. The next case sends INTERNAL_ERROR, which
                      // promises nothing, and the stream just fails.
                      p.reset(ids[0], NGHTTP2_REFUSED_STREAM);
                    },
                    {Kind::Refused},
                    NGHTTP2_REFUSED_STREAM,
                    "REFUSED_STREAM"},
        HostileCase{"ResetWithAnotherCodeFails",
                    1,
                    [](H2SessionTest&, Peer& p, const auto& ids) {
                      p.reset(ids[0], NGHTTP2_INTERNAL_ERROR);
                    },
                    {Kind::Reset},
                    NGHTTP2_INTERNAL_ERROR,
                    "the upstream reset the HTTP/2 stream (INTERNAL_ERROR)"},
        HostileCase{"ResetMidBodyFails",
                    1,
                    [](H2SessionTest& t, Peer& p, const auto& ids) {
                      p.respond(ids[0], 200, "part", false);
                      // Lets the head and the first body bytes arrive before the reset is queued,
                      // so it hits a stream that is already being answered.
                      t.pump(p);
                      p.reset(ids[0], NGHTTP2_CANCEL);
                    },
                    {Kind::Reset},
                    NGHTTP2_CANCEL,
                    "CANCEL"},
        HostileCase{"GoawayMidStreams",
                    4,
                    [](H2SessionTest& t, Peer& p, const auto& ids) {
                      p.respond(ids[0], 200, "done");
                      // Names the second stream as the last one the server may have handled. The
                      // first already has its answer; the second has none when the connection
                      // ends, so it may have been processed; the third and fourth lie above the
                      // named id and can go elsewhere.
                      p.goaway(ids[1], NGHTTP2_NO_ERROR);
                      t.pump(p);
                      t.client.receive_end();
                    },
                    {Kind::Complete, Kind::ConnectionFailed, Kind::Refused, Kind::Refused},
                    0,
                    "REFUSED_STREAM"},
        HostileCase{"GoawayWithAnErrorFailsTheProcessedStreams",
                    2,
                    [](H2SessionTest& t, Peer& p, const auto& ids) {
                      // The error code does not change the split at the last id: the first stream
                      // may have been processed, the second was not.
                      p.goaway(ids[0], NGHTTP2_ENHANCE_YOUR_CALM);
                      t.pump(p);
                      t.client.receive_end();
                    },
                    {Kind::ConnectionFailed, Kind::Refused},
                    0,
                    "REFUSED_STREAM"},
        HostileCase{"DroppedMidBody",
                    2,
                    [](H2SessionTest& t, Peer& p, const auto& ids) {
                      p.respond(ids[0], 200, "half of it", false);
                      // A head without any body yet. Neither stream has END_STREAM, so the closing
                      // connection must not be taken for the end of an answer, as HTTP/1.1
                      // sometimes allows.
                      p.respond(ids[1], 200, "", false);
                      t.pump(p);
                      t.client.receive_end();
                    },
                    {Kind::ConnectionFailed, Kind::ConnectionFailed},
                    0,
                    "the upstream closed the HTTP/2 connection"},
        HostileCase{"AnswerShorterThanItsContentLengthBreaksTheStream",
                    1,
                    [](H2SessionTest&, Peer& p, const auto& ids) {
                      // Five bytes and END_STREAM against a promised 100. The client has to notice
                      // this itself, and it costs the stream alone, hence Reset and not
                      // ConnectionFailed.
                      p.respond(ids[0], 200, "short", true, {{"content-length", "100"}});
                    },
                    {Kind::Reset},
                    NGHTTP2_PROTOCOL_ERROR,
                    "PROTOCOL_ERROR"}),
    [](const auto& info) { return std::string(info.param.name); });

// Raw bytes from an upstream that is not a well-behaved HTTP/2 server.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string f;
  const std::size_t n = payload.size();
  // The fixed 9-byte frame header: a 24-bit length, type, flags and a 32-bit stream id, high byte
  // first. A payload of 16,000 bytes starts with 00 3E 80.
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  return f.append(payload);
}

// HPACK: a literal field without indexing, new name, no Huffman coding.
void hpack_string(std::string& out, std::string_view s) {
  std::size_t n = s.size();
  // The length has 7 bits in the first byte, whose top bit stays clear for no Huffman coding. From
  // 127 up, the rest follows in groups of 7 bits, lowest first: 4,000 leaves 3,873 and becomes 7F
  // A1 1E, and 127 itself becomes 7F 00.
  if (n < 127) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(127);
    for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
    out += static_cast<char>(n);
  }
  out.append(s);
}
// As the field is not indexed, it leaves the decoder's table alone, and a block can be built
// without regard to the fields before it.
std::string hpack_literal(std::string_view name, std::string_view value) {
  std::string out(1, '\0');
  hpack_string(out, name);
  hpack_string(out, value);
  return out;
}

// Frame types, then flags, as HTTP/2 numbers them. Equal values do not clash, because the type and
// the flags are separate bytes of the frame header.
constexpr std::uint8_t kHeaders = 1, kSettings = 4, kContinuation = 9;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

TEST_F(H2SessionTest, AHeadSplitOverContinuationsIsRefusedAtTheBound) {
  Recorder r;
  const auto id = open(r);
  drain();
  // An empty SETTINGS frame is a complete server preface. Without it the client would judge the
  // following frames as a failed preface.
  client.receive(bytes_of(frame(kSettings, 0, 0, "")));
  // Eight frames of about 16 KiB each: :status 200, then fields of 4,000 bytes.
  std::vector<std::string> frames;
  std::string block = "\x88";  // :status 200 from the static table
  int field = 0;
  for (int f = 0; f < 8; ++f) {
    // Stops after four fields of some 4,012 bytes, so a frame holds about 16,050 bytes and stays
    // under the 16,384 a peer must accept by default.
    while (block.size() < 16000)
      block += hpack_literal("x-pad-" + std::to_string(field++), std::string(4000, 'p'));
    const bool last = f == 7;
    frames.push_back(frame(f == 0 ? kHeaders : kContinuation,
                           (f == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0),
                           static_cast<std::uint32_t>(id), block));
    block.clear();
  }
  std::size_t fed = 0;
  for (const auto& f : frames) {
    client.receive(bytes_of(f));
    drain();  // the reset goes out, which closes the stream
    ++fed;
    // Stopping at the first end makes fed the number of frames the client took in before it gave
    // up.
    if (!r.ends.empty()) break;
  }
  EXPECT_TRUE(r.ended(Kind::HeadTooLarge));
  EXPECT_LE(fed, 5u);  // about 64 KiB in: long before the end of the block
  EXPECT_EQ(r.heads, 0);
  EXPECT_TRUE(client.usable());  // the connection itself is fine
}

// A head counted as its HTTP/1.1 lines would be (":status: 200\r\n", "name: value\r\n" each,
// and the empty line) of exactly `total` bytes, cut into frames of at most 16 KiB.
std::vector<std::string> head_of_size(std::size_t total, std::uint32_t stream) {
  std::string block = "\x88";
  // 2 bytes for the empty line and 14 for the status line: 7 for the name, 2 for the colon and
  // space, 3 for the code, 2 for the line break.
  std::size_t counted = 2 + 14;
  for (int field = 0; counted < total; ++field) {
    const std::string name = "x-pad-" + std::to_string(field);
    const std::size_t framing = name.size() + 4;
    if (total - counted < framing + 1) return {};  // no room for one more field: pick another size
    // The last value is cut to land exactly on total. For 5,000: the count starts at 16, the first
    // field adds 11 + 4,000 to make 4,027, and the second adds 11 + 962 to make 5,000.
    const std::size_t value = std::min<std::size_t>(4000, total - counted - framing);
    block += hpack_literal(name, std::string(value, 'p'));
    counted += framing + value;
  }
  std::vector<std::string> frames;
  // The cuts may fall inside a field, which is allowed: a header block is decoded as one run of
  // bytes across its CONTINUATION frames.
  for (std::size_t at = 0; at < block.size(); at += 16384) {
    const bool last = at + 16384 >= block.size();
    // END_STREAM rides on the HEADERS frame, END_HEADERS on the last one.
    const std::uint8_t flags = (at == 0 ? kEndStream : 0) | (last ? kEndHeaders : 0);
    frames.push_back(frame(at == 0 ? kHeaders : kContinuation, flags, stream,
                           std::string_view(block).substr(at, 16384)));
  }
  return frames;
}

TEST_F(H2SessionTest, AHeadOfExactlyTheBoundPassesAndOneByteMoreDoesNot) {
  for (const std::size_t extra : {0, 1}) {
    client = H2Session(limits);
    Recorder r;
    const auto id = open(r);
    drain();
    client.receive(bytes_of(frame(kSettings, 0, 0, "")));
    const auto frames = head_of_size(limits.max_head_bytes + extra, static_cast<std::uint32_t>(id));
    ASSERT_FALSE(frames.empty());
    for (const auto& f : frames) client.receive(bytes_of(f));
    drain();
    // The passing head is a complete answer by itself, since END_STREAM came with its HEADERS
    // frame. One byte more has to end the stream without the head reaching the listener.
    EXPECT_TRUE(r.ended(extra == 0 ? Kind::Complete : Kind::HeadTooLarge))
        << extra << " " << r.ends.size() << " " << r.end_text;
    EXPECT_EQ(r.heads, extra == 0 ? 1 : 0);
  }
}

TEST_F(H2SessionTest, ACompleteAnswerHeldForAPausedListenerSurvivesTheConnectionsEnd) {
  Peer peer;
  Recorder r;
  // 30,000 bytes fit in both windows, so the whole answer and its END_STREAM get in although the
  // listener takes nothing.
  const auto id = answer_paused(peer, r, 64 * 1024, 128 * 1024, std::string(30000, 'h'));
  EXPECT_TRUE(r.ends.empty());  // complete, but its bytes wait for the listener
  client.receive_end();
  EXPECT_TRUE(r.ends.empty());
  r.paused = false;
  // There is no pump, as the connection is gone and the bytes can come only from what the session
  // holds. Calls made after the end must bring neither more bytes nor a second end.
  for (int i = 0; i < 3; ++i) client.resume_body(id);
  EXPECT_EQ(r.body, std::string(30000, 'h'));
  EXPECT_TRUE(r.ended(Kind::Complete));
}

TEST_F(H2SessionTest, GarbageInsteadOfAPrefaceFailsTheConnectionClearly) {
  Recorder r;
  open(r);
  drain();
  client.receive(bytes_of("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"));
  drain();
  EXPECT_TRUE(r.ended(Kind::ConnectionFailed));
  EXPECT_EQ(r.end_text, "the upstream did not answer with an HTTP/2 connection preface");
  EXPECT_TRUE(r.connecting) << "a failure before the preface is a failure to connect";
  EXPECT_FALSE(client.usable());
  EXPECT_TRUE(client.finished());
  const H2Request req{"GET", "https", "api.example", "/", {}, false};
  // NotNow rather than BadRequest: the request itself is sound and could go over another
  // connection.
  EXPECT_EQ(client.open(req, r).result, H2Session::Open::NotNow);
}

TEST_F(H2SessionTest, AConnectionLostAfterThePrefaceIsNotAFailureToConnect) {
  Recorder r;
  open(r);
  drain();
  // This frame is what sets the case apart from the one above: the preface is complete, so the
  // later loss is no longer a failure to connect.
  client.receive(bytes_of(frame(kSettings, 0, 0, "")));
  drain();
  client.receive_end();
  EXPECT_TRUE(r.ended(Kind::ConnectionFailed));
  EXPECT_FALSE(r.connecting);
}

// Without a drain the request cannot have been processed, so it may be sent again elsewhere; in
// the test above the drained request ends as ConnectionFailed.
TEST_F(H2SessionTest, AStreamNeverSentIsRefusedWhenTheConnectionDrops) {
  Recorder r;
  open(r);  // its HEADERS never leave: the owner wrote nothing
  client.receive_end();
  EXPECT_TRUE(r.ended(Kind::Refused));
  EXPECT_TRUE(client.finished());
}

}  // namespace
}  // namespace tvcr::forward
