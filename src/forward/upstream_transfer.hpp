#pragma once
// One exchange with the upstream, cleartext or over TLS, HTTP/1.1 or a stream of an HTTP/2
// connection: the request head and its body go out, the answer comes back to the owner as one
// head and body pieces, whatever the protocol. Three parts, one job each, under one face:
// - Acquirer (upstream_transfer.cpp): what carries the exchange (an HTTP/2 connection with
//   room, a kept connection, a new one: resolve, connect, TLS) and its place in the pool; what of
//   the body went out, and whether the request may go again.
// - Http1Exchange (http1_exchange.cpp): the request written on one connection; the answer framed
//   by ResponseParser, which hands it to the sink itself.
// - Http2Stream (upstream_transfer_h2.cpp): the exchange as one stream of an H2Connection.
// Each has a phase whose steps are a table checked on every step (a wrong one is `fatal`).
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifeline.hpp"
#include "core/phase_table.hpp"
#include "forward/failure.hpp"
#include "forward/h2_connection.hpp"
#include "forward/head_field.hpp"
#include "forward/page_buffer.hpp"
#include "forward/response_parser.hpp"
#include "forward/tls_context.hpp"
#include "forward/transfer_seam.hpp"
#include "forward/upstream_pool.hpp"
#include "http/wire_text.hpp"

namespace tvcr::forward {

struct UpstreamRequest {
  std::string_view host;       // a name, or an address literal without brackets
  std::string_view authority;  // host[:port] as the URL has it, for HTTP/2
  std::uint16_t port = 80;
  std::string_view method;
  std::string_view target;            // path and query as they go on the request line
  std::span<const HeadField> fields;  // valid until the transfer ends
  bool head_only = false;             // HEAD: no body either way
  bool chunked_body = true;  // HTTP/1.1: the body goes out chunked, empty when there is none
  bool has_body = false;     // the browser's request carries a body (HTTP/2: DATA frames)
  bool tls = false;          // https: TLS over the connection, ALPN offering h2 and http/1.1
};

class UpstreamTransfer final {
 public:
  // Takes the answer as an AnswerSink (the final head once, false refusing it; then its body),
  // which over HTTP/1.1 the parser calls itself; gives the request's body; hears the end.
  class Sink : public AnswerSink {
   public:
    // Request body bytes into `room`.
    virtual UploadPull on_upload_wanted(std::span<char> room) = 0;
    // Nothing when the answer is complete; Refused when the sink refused a call. The connection
    // is already back in the pool or closed.
    virtual void on_transfer_end(std::optional<Failure> failure) = 0;

   protected:
    ~Sink() = default;
  };

  UpstreamTransfer(UpstreamPool& pool, TlsContext& tls, H2Connections& h2, Sink& sink,
                   std::chrono::milliseconds connect_timeout);
  ~UpstreamTransfer();
  UpstreamTransfer(const UpstreamTransfer&) = delete;
  UpstreamTransfer& operator=(const UpstreamTransfer&) = delete;

  // Looks for a connection at once, so the sink may hear from the transfer before start returns:
  // never call it from inside one of the transfer's own calls to the sink.
  void start(const UpstreamRequest& request);
  // The directions held back as they stand now; lifted ones go on from the loop.
  void set_paused(Paused paused);
  // Ends the transfer at once, without calling the sink again; the connection is closed.
  void cancel();
  bool active() const { return acquirer_.phase() != Acquirer::Phase::Idle; }

 private:
  // Body bytes kept for sending a request again; beyond it the request is not repeated.
  static constexpr std::size_t kReplayLimit = 256 * 1024;
  // A request the upstream refuses this often unprocessed (each time on another connection)
  // fails with the last refusal's text.
  static constexpr unsigned kMaxAttempts = 5;

  class Acquirer final : private UpstreamPool::Waiter, private H2Connections::Waiter {
   public:
    // Transitions outside this table are invariant failures (enter):
    //   Idle -> Looking (start)
    //   Looking -> AwaitingPlace | AwaitingProtocol | Resolving | Carrying
    //   AwaitingPlace -> PlaceGranted | Granted | Looking (an HTTP/2 stream has room)
    //   AwaitingProtocol -> Looking;  PlaceGranted -> Resolving
    //   Granted -> Carrying (silent) | Resolving (it was not)
    //   Resolving -> Connecting;  Connecting -> Handshaking | Carrying | TimedOut
    //   Handshaking -> Looking (HTTP/2: a stream on it) | Carrying | TimedOut
    //   Carrying -> Looking (a stream goes again) | Resolving (an HTTP/1.1 request goes again)
    //   any -> Idle (the transfer's end, or cancel)
    enum class Phase : std::uint8_t {
      Idle,              // no transfer
      Looking,           // from the loop: an HTTP/2 stream, a kept connection, a place
      AwaitingPlace,     // in the pool's line
      AwaitingProtocol,  // for a TLS connection to the origin being opened to show its protocol
      PlaceGranted,      // the place is ours; the connection opens from the loop
      Granted,           // a kept connection from the line, looked at from the loop
      Resolving,
      Connecting,
      Handshaking,
      TimedOut,  // the connect timer closed the connection; its completion fails the transfer
      Carrying,  // a connection or an HTTP/2 stream carries the exchange
    };
    // What carries the exchange. Kept and Stream: an ending before any answer byte may be a
    // connection the upstream had already let go of, not a refusal of this request.
    enum class Carrier : std::uint8_t { None, Fresh, Kept, Stream };

    Acquirer(UpstreamTransfer& transfer, std::chrono::milliseconds connect_timeout);
    Phase phase() const { return phase_; }
    void start();
    void stop();
    void look_again();
    UpstreamConnection& connection() { return *conn_; }
    // The HTTP/1.1 connection after its exchange: kept for the next one, or closed.
    void give_back(AnswerEnd end);
    void drop();
    // Body bytes that left, and the body's end: kept, within kReplayLimit, until the answer
    // begins, so that the request can go again whole.
    void keep(std::span<const char> bytes, bool answer_begun);
    void note_upload_end() { upload_ended_ = true; }
    bool upload_ended() const { return upload_ended_; }
    std::string_view replay() const { return replay_; }
    // Whether a request that got no answer goes again (and counts it): never once the answer
    // has begun or body bytes went that are not kept, nor on a fresh connection. One the
    // upstream never processed goes again up to kMaxAttempts times; one it may have processed
    // only when repeating it is harmless (RFC 9110 9.2.2, RFC 9113 8.7), and only once.
    bool may_send_again(Resend why, bool answer_begun);
    // The HTTP/1.1 request goes again, on a new connection in the place it holds.
    void send_again_fresh();

   private:
    static constexpr std::uint16_t next_phases(Phase from);
    void enter(Phase next);
    void on_place_granted() override;
    void on_connection_granted(ConnectionPtr pooled) override;
    void on_stream_room() override;
    void on_origin_known() override;
    std::string_view wanted_origin() const override;
    void acquire();
    void carry(Carrier carrier);
    void carry_stream(H2Connection& connection);
    void open_connection();
    void on_resolved(const boost::system::error_code& ec,
                     const boost::asio::ip::tcp::resolver::results_type& results);
    void connect();
    void on_connected(const boost::system::error_code& ec);
    void start_tls();
    void on_handshake(const boost::system::error_code& ec);
    void arm_connect_timer();

    UpstreamTransfer& t_;
    std::chrono::milliseconds connect_timeout_;
    Phase phase_ = Phase::Idle;
    Carrier carrier_ = Carrier::None;
    bool holds_place_ = false;  // one of the pool's places, with or without a connection in it
    unsigned attempts_ = 0;     // sends of this request the upstream refused unprocessed
    // The request went again once after an ending that left open whether the upstream acted on
    // it.
    bool resent_maybe_processed_ = false;
    // Body bytes went out that are not kept for sending again: the request cannot be repeated.
    bool replay_lost_ = false;
    bool upload_ended_ = false;  // the sink has given the end of the body
    // The body as it went out on a kept connection or a stream, until the first byte of the
    // answer: a kept connection the upstream closed before it read our request is only known to
    // be closed once the request is on its way, and the request then goes again, whole.
    std::string replay_;
    boost::asio::ip::tcp::resolver resolver_;
    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    boost::asio::steady_timer connect_timer_;
    ConnectionPtr conn_;  // HTTP/1.1, or being opened
  };

  class Http1Exchange {
   public:
    // The request's way out. Transitions outside this table are invariant failures:
    //   Head -> Writing | WritingThenPause | WritingLast (the head leaves in the first write)
    //   Ready -> Writing | WritingLast | Paused
    //   Writing -> Ready | Failed;  WritingLast -> Sent | Failed
    //   WritingThenPause -> Paused | Writing (resumed during the write) | Failed
    //   Paused -> Ready (resumed)
    // begin() starts both ways afresh on each connection.
    enum class Upload : std::uint8_t {
      Head,              // nothing written yet
      Ready,             // the next piece of the body is pulled now, or from the loop
      Writing,           // a write is under way; the next piece follows it
      WritingThenPause,  // a write is under way; the sink had nothing more
      WritingLast,       // the write under way ends the request
      Paused,            // waiting for the sink to resume sending
      Sent,              // the whole request is out
      Failed,            // a write failed: the answer may still come
    };
    // The answer's way in:  Waiting -> Reading;  Reading -> Paused | Done;  Paused -> Reading.
    enum class Answer : std::uint8_t { Waiting, Reading, Paused, Done };

    explicit Http1Exchange(UpstreamTransfer& transfer) : t_(transfer) {}
    void begin();
    void set_paused(Paused paused);

   private:
    static constexpr std::uint16_t next_uploads(Upload from);
    static constexpr std::uint16_t next_answers(Answer from);
    void enter(Upload next);
    void enter(Answer next);
    void build_head();
    void pump();
    std::size_t queue_chunk(std::size_t count, const char* data, std::size_t size);
    void on_written(const boost::system::error_code& ec);
    void start_reading();
    void read_more();
    void on_read(const boost::system::error_code& ec, std::size_t n);
    void parse();
    void fail_parse(const boost::system::error_code& ec);
    void on_read_failure(const boost::system::error_code& ec);
    void complete();

    UpstreamTransfer& t_;
    Upload upload_ = Upload::Head;
    Answer answer_ = Answer::Waiting;
    bool heard_ = false;  // a byte of the answer came: the request cannot go again
    std::string send_error_;
    std::optional<ResponseParser> parser_;
    ResponseParser::Scratch parsed_;  // the parser's fields, kept for their room
    std::string head_text_;
    std::array<boost::asio::const_buffer, 5> out_;  // what the write in flight sends
    char size_line_[http::kChunkSizeLineMax] = {};
    PageBuffer body_;  // the request body's piece pulled for the next write
    PageBuffer in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
  };

  class Http2Stream final : private H2StreamListener {
   public:
    // Transitions outside this table are invariant failures:
    //   Idle -> AwaitingHead (opened);  AwaitingHead -> Relaying (the head) | Idle;
    //   Relaying -> Idle (the stream's end, or cancel)
    enum class Phase : std::uint8_t { Idle, AwaitingHead, Relaying };

    explicit Http2Stream(UpstreamTransfer& transfer) : t_(transfer) {}
    // Opens the stream on `connection`: NotNow when it has no room after all.
    H2Session::Open open(H2Connection& connection);
    bool is_open() const { return connection_ != nullptr; }
    void set_paused(Paused paused);
    void cancel();

   private:
    static constexpr std::uint16_t next_phases(Phase from);
    void enter(Phase next);
    bool on_upstream_head(const UpstreamHead& head) override;
    BodyTake on_upstream_body(std::string_view data) override;
    UploadPull on_upload_wanted(std::span<char> room) override;
    void on_stream_end(std::optional<Failure> failure, Resend resend) override;

    UpstreamTransfer& t_;
    Phase phase_ = Phase::Idle;
    H2Connection* connection_ = nullptr;  // while the stream is open
    H2StreamId id_ = 0;
    bool upload_waits_ = false;   // the session was told to pause, and waits for resume_upload
    bool body_waits_ = false;     // the sink paused the answer; the session waits for resume_body
    std::size_t replay_pos_ = 0;  // what of the kept body went on this stream
    std::vector<HeadField> fields_;
  };

  template <typename Handler>
  auto guard(Handler handler);
  void fail_thrown(const char* what);
  // One pull of the request body from the sink, for either protocol: what it gives is kept for
  // a resend, its end remembered, and an abort ends the transfer (the sink knows why).
  UploadPull pull_upload(std::span<char> room, bool answer_begun);
  void end(std::optional<Failure> failure);
  void fail(FailureKind kind, std::string detail = {});

  UpstreamPool& pool_;
  TlsContext& tls_context_;
  H2Connections& h2_connections_;
  Sink& sink_;
  // Completions of this transfer: each request it carries, and each connection it gives up, is
  // an epoch of its own.
  Lifeline<UpstreamTransfer> lifeline_{this};
  Paused paused_;

  // The request, as started.
  std::string origin_;
  std::string host_;
  std::string authority_;
  std::uint16_t port_ = 80;
  std::string method_;
  std::string target_;
  std::span<const HeadField> fields_;
  bool head_only_ = false;
  bool chunked_body_ = true;
  bool has_body_ = false;
  bool tls_ = false;
  bool idempotent_ = false;  // sending it twice has the effect of sending it once

  Acquirer acquirer_;
  Http1Exchange http1_;
  Http2Stream stream_;
};

// A handler that runs only while the transfer it was made for is still under way. One that
// throws (an allocation that failed) fails its transfer, which would otherwise wait out its
// deadline with nothing left to move it on.
template <typename Handler>
auto UpstreamTransfer::guard(Handler handler) {
  return [ticket = lifeline_.ticket(), handler = std::move(handler)](auto&&... args) mutable {
    UpstreamTransfer* self = ticket.get();
    if (!self) return;
    const std::uint64_t epoch = self->lifeline_.epoch();
    try {
      handler(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      if (self->lifeline_.epoch() == epoch) self->fail_thrown(e.what());
    } catch (...) {
      if (self->lifeline_.epoch() == epoch) self->fail_thrown("unknown exception");
    }
  };
}

}  // namespace tvcr::forward
