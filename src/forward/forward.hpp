#pragma once
// One forwarded exchange, from the browser's request to the end of the upstream's answer:
// the request goes out with the browser's body streamed into it, redirects are followed, and
// the answer comes back with its body streamed out, each side pausing the other when busy.
// The object and its easy handle are reused for later exchanges.
#include <curl/curl.h>

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "forward/page_buffer.hpp"
#include "forward/plain_transfer.hpp"
#include "forward/request_headers.hpp"
#include "forward/response_headers.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

class Client;

class Forward final : public std::enable_shared_from_this<Forward>, private PlainTransfer::Sink {
 public:
  explicit Forward(Client& client);
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  void start(http::Exchange& exchange);
  CURL* easy() const { return easy_; }
  // The client's place for this forward among those in use.
  std::size_t slot = 0;

  // From the connection, through the listener.
  void on_body_read(std::error_code ec, std::size_t n);
  void on_written(std::error_code ec);
  void on_cancelled();
  void on_listener_gone();

  // From the multi handle.
  void on_transfer_done(CURLcode result);

  // Which engine carries the request: libcurl, or our own for cleartext HTTP/1.1.
  enum class Route { Curl, Plain };

 private:
  // libcurl's callbacks. None lets an exception through: one ends the exchange as failed.
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t n,
                                    void* self) noexcept;
  static std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* self) noexcept;
  static std::size_t on_upload_room(char* into, std::size_t size, std::size_t n,
                                    void* self) noexcept;
  static int on_request_ready(void* self, char*, char*, int remote_port, int local_port) noexcept;
  static int on_rewind(void* self, curl_off_t offset, int origin) noexcept;
  template <typename Result, typename Body>
  Result guarded(Result refusal, Body&& body) noexcept;
  void refuse(std::string_view why) noexcept;

  // The same calls from the transfers we speak ourselves (noexcept like the ones above).
  std::size_t on_upstream_head_line(std::string_view line) noexcept override;
  std::size_t on_upstream_body(const char* data, std::size_t n) noexcept override;
  std::size_t on_upload_wanted(char* into, std::size_t room) noexcept override;
  void on_transfer_end(End end, const std::string& text) override;

  std::size_t take_header_line(std::string_view line);
  std::size_t take_body_data(const char* data, std::size_t n);
  std::size_t fill_upload(char* into, std::size_t room);

  void do_request();
  void do_curl_request(bool head_only);
  void do_plain_request(bool head_only);
  void conclude(std::optional<std::string> failure);
  bool transfer_active() const { return in_multi_ || plain_.active(); }
  void do_follow();
  void do_read_body();
  void do_write_pending();
  void do_finish();
  void do_finish_with_pending();
  void write_next();
  void on_deadline();
  bool wants_follow(unsigned status, std::optional<std::string_view> location);
  void deliver_head();
  std::string failure_of(CURLcode result);
  void answer_later(unsigned status, std::string_view text);
  void fail_exchange(const std::string& text);
  void stop_transfer();
  void pause(int bits);
  void resume(int bits);
  void apply_pause();
  void end_exchange();
  void recycle_if_unused();

  // Where the exchange stands, from the browser's side.
  enum class Phase {
    Idle,          // pooled, no exchange
    Answering,     // an answer of our own (no upstream involved) is on its way
    AwaitingHead,  // the request is with libcurl: connecting, sending, waiting for the head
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
    Failed,  // reading it failed; body_error_ says why
  };

  void enter(Phase next);
  bool head_sent() const;
  bool exchange_open() const;

  Client& client_;
  CURL* easy_;
  boost::asio::steady_timer deadline_;
  unsigned generation_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  Phase phase_ = Phase::Idle;
  http::Exchange* exchange_ = nullptr;  // valid while exchange_open()
  bool listener_alive_ = false;         // the connection still holds our listener
  Route route_ = Route::Curl;
  bool in_multi_ = false;  // the easy handle is with the multi handle
  PlainTransfer plain_;
  int in_curl_ = 0;  // depth of libcurl callbacks on the stack
  int paused_ = 0;   // CURLPAUSE_SEND / CURLPAUSE_RECV as given to libcurl

  // The request as it goes out, possibly after redirects.
  std::optional<url::Url> current_;
  std::string url_text_;  // libcurl's URL, or the request target of our own requests
  std::string authority_;
  std::string method_;
  RequestHeaders headers_;
  int redirects_ = 0;
  bool strip_credentials_ = false;
  bool tls_ = false;
  std::optional<url::Url> follow_to_;
  unsigned follow_status_ = 0;

  // The browser's body on its way up.
  Upload upload_ = Upload::None;
  bool reading_ = false;  // a read_body is outstanding
  PageBuffer upload_buffer_;
  std::size_t upload_pos_ = 0;
  std::size_t upload_len_ = 0;
  std::size_t upload_given_ = 0;  // body bytes handed to the request under way
  std::string body_error_;

  // The upstream's answer on its way down.
  ResponseHeadBuilder head_;
  // Why a callback refused the transfer (a bad or oversized head, an exception).
  std::optional<std::string> refused_;
  std::string failure_;   // while Cutting: the failure to report once pending bytes are out
  bool writing_ = false;  // a start_response, write_body or finish is outstanding
  PageBuffer out_;        // handed to the connection
  PageBuffer pending_;    // collected while the connection is busy
  std::size_t pending_len_ = 0;
};

// The connection's handle on a forward; the forward itself stays with the client.
class ForwardListener final : public http::ExchangeListener {
 public:
  explicit ForwardListener(std::weak_ptr<Forward> forward) : forward_(std::move(forward)) {}
  ~ForwardListener() override;
  void on_body_read(std::error_code ec, std::size_t n) override;
  void on_written(std::error_code ec) override;
  void on_cancelled() override;

 private:
  std::weak_ptr<Forward> forward_;
};

}  // namespace tvcr::forward
