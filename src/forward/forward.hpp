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

#include "forward/request_headers.hpp"
#include "forward/response_headers.hpp"
#include "http/exchange.hpp"
#include "url/url.hpp"

namespace tvcr::forward {

class Client;

class Forward : public std::enable_shared_from_this<Forward> {
 public:
  explicit Forward(Client& client);
  ~Forward();
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  void start(http::Exchange& exchange);
  CURL* easy() const { return easy_; }

  // From the connection, through the listener.
  void on_body_read(std::error_code ec, std::size_t n);
  void on_written(std::error_code ec);
  void on_cancelled();
  void on_listener_gone();

  // From the multi handle.
  void on_transfer_done(CURLcode result);

 private:
  // libcurl's callbacks. None lets an exception through: one ends the exchange as failed.
  static std::size_t on_header_line(char* data, std::size_t size, std::size_t n,
                                    void* self) noexcept;
  static std::size_t on_body_data(char* data, std::size_t size, std::size_t n, void* self) noexcept;
  static std::size_t on_upload_room(char* into, std::size_t size, std::size_t n,
                                    void* self) noexcept;
  static int on_request_ready(void* self, char*, char*, int, int) noexcept;
  template <typename Result, typename Body>
  Result guarded(Result refusal, Body&& body) noexcept;
  void refuse(std::string_view why) noexcept;

  std::size_t take_header_line(std::string_view line);
  std::size_t take_body_data(const char* data, std::size_t n);
  std::size_t fill_upload(char* into, std::size_t room);

  void do_request();
  void do_follow();
  void do_read_body();
  void do_write_pending();
  void on_deadline();
  bool wants_follow(unsigned status, std::optional<std::string_view> location);
  void deliver_head();
  void answer_later(unsigned status, std::string_view text);
  void fail_exchange(const std::string& text);
  void stop_transfer();
  void apply_pause();
  void end_exchange();
  void recycle_if_unused();

  Client& client_;
  CURL* easy_;
  boost::asio::steady_timer deadline_;
  unsigned generation_ = 0;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool in_use_ = false;
  http::Exchange* exchange_ = nullptr;  // null once the exchange has ended
  bool listener_alive_ = false;
  bool in_multi_ = false;
  int in_curl_ = 0;  // depth of libcurl callbacks on the stack

  // The request as it goes out, possibly after redirects.
  std::optional<url::Url> current_;
  std::string url_text_;
  std::string method_;
  RequestHeaders headers_;
  int redirects_ = 0;
  bool strip_credentials_ = false;
  bool send_body_ = false;  // this request streams the browser's body
  bool tls_ = false;

  // The browser's body on its way up.
  std::vector<char> upload_;
  std::size_t upload_pos_ = 0;
  std::size_t upload_len_ = 0;
  bool reading_ = false;
  bool in_fill_ = false;
  bool body_ended_ = false;
  std::optional<std::string> body_error_;
  bool send_paused_ = false;

  // The upstream's answer on its way down.
  ResponseHeadBuilder head_;
  // Why a callback refused the transfer (a bad or oversized head, an exception).
  std::optional<std::string> refused_;
  bool following_ = false;
  unsigned follow_status_ = 0;
  std::optional<url::Url> follow_to_;
  bool head_sent_ = false;
  bool writing_ = false;
  bool finishing_ = false;
  bool upstream_done_ = false;
  std::optional<std::string> failure_;  // after the head, once what is pending is written
  std::vector<char> out_;               // handed to the connection
  std::vector<char> pending_;           // collected while the connection is busy
  std::size_t pending_len_ = 0;
  bool recv_paused_ = false;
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
