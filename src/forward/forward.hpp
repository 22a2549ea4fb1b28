#pragma once
// One forwarded exchange, from the browser's request to the end of the upstream's answer:
// the request goes out with the browser's body streamed into it, redirects are followed, and
// the answer comes back with its body streamed out, each side pausing the other when busy.
// The object and its buffers are reused for later exchanges.
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/lifeline.hpp"
#include "core/phase_table.hpp"
#include "forward/failure.hpp"
#include "forward/page_buffer.hpp"
#include "forward/request_headers.hpp"
#include "forward/upstream_transfer.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

class Client;

class Forward final : private UpstreamTransfer::Sink {
 public:
  explicit Forward(Client& client);
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  void start(http::Exchange& exchange);
  Lifeline<Forward>::Ticket ticket() const { return lifeline_.ticket(); }
  // The client's place for this forward among those in use.
  std::size_t slot = 0;

  // From the connection, through the listener.
  void on_body_read(std::error_code ec, std::size_t n);
  void on_written(std::error_code ec);
  void on_cancelled();
  void on_listener_gone();

 private:
  // The engine's calls. None lets an exception through: one ends the exchange as failed.
  bool on_upstream_head(const UpstreamHead& head) noexcept override;
  BodyTake on_upstream_body(std::string_view data) noexcept override;
  UploadPull on_upload_wanted(std::span<char> room) noexcept override;
  void on_transfer_end(std::optional<Failure> failure) override;
  template <typename Result, typename Body>
  Result guarded(Result refusal, Body&& body) noexcept;
  void give_up(std::string_view why) noexcept;

  bool take_head(const UpstreamHead& head);
  BodyTake take_body(std::string_view data);
  UploadPull fill_upload(std::span<char> room);

  void do_request();
  void conclude(std::optional<Failure> failure);
  void follow_soon();
  void do_follow();
  void do_read_body();
  void write_soon();
  void do_write_pending();
  void do_finish();
  void do_finish_with_pending();
  void write_next();
  void on_deadline();
  bool wants_follow(unsigned status, std::optional<std::string_view> location);
  void deliver_head(const UpstreamHead& head);
  void answer_later(unsigned status, std::string text);
  void fail_exchange(const Failure& failure);
  void stop_transfer();
  void pause_send();
  void resume_send();
  void resume_receive();
  void end_exchange();
  void recycle_if_unused();

  // Where the exchange stands, from the browser's side.
  enum class Phase {
    Idle,          // pooled, no exchange
    Answering,     // an answer of our own (no upstream involved) is on its way
    AwaitingHead,  // the request is with the engine: connecting, sending, waiting for the head
    Following,     // a redirect is followed: its body is skipped, then the next request goes
    Relaying,      // the final head went to the browser, the body follows it
    Draining,      // the upstream's body is complete; what is pending is written, then finish
    Cutting,       // the upstream failed after the head; what is pending is written, then fail
    Finishing,     // everything is written; the final chunk is on its way
    Ended,         // the exchange is over; the transfer and the listener are still let go of
  };
  // The browser's body on its way up.
  enum class Upload {
    None,    // nothing to send: no body, or a follow-up request after a redirect
    Open,    // more may come
    Ended,   // the browser's body is complete
    Failed,  // reading it failed, which ended the exchange
  };

  static std::uint16_t next_phases(Phase from);
  void enter(Phase next);
  bool head_sent() const;
  bool exchange_open() const;

  Client& client_;
  // Completions of this forward's timer and posts: each exchange is an epoch of its own.
  Lifeline<Forward> lifeline_{this};
  boost::asio::steady_timer deadline_;

  Phase phase_ = Phase::Idle;
  http::Exchange* exchange_ = nullptr;  // valid while exchange_open()
  bool listener_alive_ = false;         // the connection still holds our listener
  UpstreamTransfer transfer_;
  Paused paused_;  // as last given to the transfer

  // The request as it goes out, possibly after redirects.
  std::optional<url::Url> current_;
  std::string target_;  // path and query of the request line
  std::string authority_;
  std::string method_;
  RequestHeaders headers_;
  int redirects_ = 0;
  bool strip_credentials_ = false;
  std::optional<url::Url> follow_to_;
  unsigned follow_status_ = 0;

  // The browser's body on its way up.
  Upload upload_ = Upload::None;
  bool reading_ = false;  // a read_body is outstanding
  PageBuffer upload_buffer_;
  std::size_t upload_pos_ = 0;
  std::size_t upload_len_ = 0;

  // The upstream's answer on its way down.
  Failure failure_;            // while Cutting: the failure to report once pending bytes are out
  bool writing_ = false;       // a write_body or finish is outstanding
  bool write_posted_ = false;  // write_soon's turn is to come
  PageBuffer out_;             // handed to the connection
  PageBuffer pending_;         // collected while the connection is busy
  std::size_t pending_len_ = 0;
};

// The connection's handle on a forward; the forward itself stays with the client.
class ForwardListener final : public http::ExchangeListener {
 public:
  explicit ForwardListener(Lifeline<Forward>::Ticket forward) : forward_(std::move(forward)) {}
  ~ForwardListener() override;
  void on_body_read(std::error_code ec, std::size_t n) override;
  void on_written(std::error_code ec) override;
  void on_cancelled() override;

 private:
  Lifeline<Forward>::Ticket forward_;
};

}  // namespace tvcr::forward
