#pragma once
// One exchange with the upstream, cleartext or over TLS, HTTP/1.1 or a stream of an HTTP/2
// connection (upstream_transfer_h2.cpp): the request head and its body go out, the answer comes
// back to the owner as one head and body pieces, whatever the protocol.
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

class UpstreamTransfer final : private UpstreamPool::Waiter,
                               private H2StreamListener,
                               private H2Connections::Waiter {
 public:
  class Sink : public AnswerSink {
   public:
    // The final head, once (false refuses the answer), then its body: AnswerSink's calls, which
    // the HTTP/1.1 parser makes straight to the sink.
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

  // `owner` keeps the sink (and this transfer) alive while a handler runs.
  void start(const UpstreamRequest& request, std::weak_ptr<void> owner);
  // The directions held back as they stand now; lifted ones go on from the loop.
  void set_paused(Paused paused);
  // Ends the transfer at once, without calling the sink again; the connection is closed.
  void cancel();
  bool active() const { return step_ != Step::Idle; }

 private:
  // Waiting: for a place in the pool; AwaitingProtocol: for a connection to the origin being
  // opened to show whether it speaks HTTP/2 and, if so, the upstream's stream limit.
  enum class Step { Idle, Waiting, AwaitingProtocol, Resolving, Connecting, Exchanging };
  // Body bytes kept for sending a request again; beyond it the request is not repeated.
  static constexpr std::size_t kReplayLimit = 256 * 1024;
  // A request the upstream refuses this often unprocessed (each time on another connection)
  // fails with the last refusal's text.
  static constexpr unsigned kMaxAttempts = 5;
  enum class Send { Head, Body, Paused, Done, Failed };
  enum class Recv { Waiting, Reading, Paused, Done };

  void on_place_granted() override;
  void on_connection_granted(ConnectionPtr pooled) override;
  void on_stream_room() override;
  void look_again();
  std::string_view wanted_origin() const override { return origin_; }

  // HTTP/2 (upstream_transfer_h2.cpp)
  bool on_upstream_head(const UpstreamHead& head) override;
  BodyTake on_upstream_body(std::string_view data) override;
  UploadPull on_upload_wanted(std::span<char> room) override;
  void on_stream_end(std::optional<Failure> failure, Resend resend) override;
  void open_stream(H2Connection& connection);
  void on_origin_known() override;
  void retry_stream();
  void resume_stream();
  void end_stream();

  template <typename Handler>
  auto guard(Handler handler);
  void fail_thrown(const char* what);
  void acquire_connection();
  void open_connection();
  void on_resolved(const boost::system::error_code& ec,
                   const boost::asio::ip::tcp::resolver::results_type& results);
  void connect();
  void on_connected(const boost::system::error_code& ec);
  void start_tls();
  void on_handshake(const boost::system::error_code& ec);
  void arm_connect_timer();
  bool ended_by_timer(FailureKind kind);
  void begin_exchange();
  void build_head();
  void pump_send();
  void on_written(const boost::system::error_code& ec);
  void start_reading();
  void read_more();
  void on_read(const boost::system::error_code& ec, std::size_t n);
  void parse();
  void fail_parse(const boost::system::error_code& ec);
  void on_read_failure(const boost::system::error_code& ec);
  void on_response_complete();
  void keep_for_replay(const char* data, std::size_t n);
  std::size_t queue_replay(std::size_t count);
  bool may_send_again(Resend why);
  void retry();
  void end(std::optional<Failure> failure);
  void fail(FailureKind kind, std::string detail = {});
  UploadPull pull_upload(std::span<char> room);
  void close_socket();
  void drop_connection();

  UpstreamPool& pool_;
  TlsContext& tls_context_;
  H2Connections& h2_connections_;
  Sink& sink_;
  std::chrono::milliseconds connect_timeout_;
  std::weak_ptr<void> owner_;
  std::uint64_t generation_ = 0;
  Step step_ = Step::Idle;
  Send send_ = Send::Head;
  Recv recv_ = Recv::Reading;
  bool holds_place_ = false;
  bool writing_ = false;
  bool connect_timed_out_ = false;
  Send after_write_ = Send::Body;
  // Carried on a kept connection or an HTTP/2 stream: an ending before any answer byte may be a
  // connection the upstream had already let go of, not a refusal of this request.
  bool reused_ = false;
  // Body bytes went out that are not kept for sending again: the request cannot be repeated.
  bool upload_touched_ = false;
  bool upload_ended_ = false;    // the sink has given the end of the body
  bool replay_pending_ = false;  // what `replay_` holds goes out first on the fresh connection
  std::size_t received_ = 0;     // bytes of the answer read so far
  Paused paused_;
  std::string send_error_;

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

  boost::asio::ip::tcp::resolver resolver_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
  boost::asio::steady_timer connect_timer_;
  ConnectionPtr conn_;
  std::optional<ResponseParser> parser_;

  // HTTP/2: the connection and stream that carry the exchange, while they do.
  H2Connection* h2_ = nullptr;
  H2StreamId stream_ = 0;
  unsigned attempts_ = 0;  // sends of this request the upstream refused unprocessed
  // The request went again once after an ending that left open whether the upstream acted on it.
  bool resent_maybe_processed_ = false;
  bool upload_waits_ = false;  // the session was told "none yet" and waits for resume_upload
  bool body_waits_ = false;    // the sink paused the answer; the session waits for resume_body
  std::size_t replay_pos_ = 0;
  std::vector<HeadField> h2_fields_;

  std::string head_text_;
  ResponseParser::Scratch parsed_;                // the parser's fields, kept for their room
  std::array<boost::asio::const_buffer, 5> out_;  // what the write in flight sends
  char size_line_[http::kChunkSizeLineMax] = {};
  PageBuffer upload_;
  // The body as it went out on a kept connection, until the first byte of the answer: a kept
  // connection the upstream closed before it read our request is only known to be closed once
  // the request is on its way, and the request then goes again, whole, on a fresh one.
  std::string replay_;
  PageBuffer in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
};

// A handler that runs only while the transfer it was made for is still under way. One that
// throws (an allocation that failed) fails its transfer, which would otherwise wait out its
// deadline with nothing left to move it on.
template <typename Handler>
auto UpstreamTransfer::guard(Handler handler) {
  return [this, owner = owner_, generation = generation_,
          handler = std::move(handler)](auto&&... args) mutable {
    const auto keep = owner.lock();
    if (!keep || generation != generation_) return;
    try {
      handler(std::forward<decltype(args)>(args)...);
    } catch (const std::exception& e) {
      if (generation == generation_) fail_thrown(e.what());
    } catch (...) {
      if (generation == generation_) fail_thrown("unknown exception");
    }
  };
}

}  // namespace tvcr::forward
