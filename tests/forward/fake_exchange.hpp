#pragma once
// A connection as the forwarder sees it, without a socket: the request head and body are
// given, every completion comes from the loop, and what the handler did is recorded. It keeps
// the exchange's contract as strictly as the real connection: calls out of phase or after the
// end are ignored (and listed in `ignored`), completions queued before the end are dropped.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/exchange.hpp"
#include "http/header_policy.hpp"

namespace tvcr::forward::testing {

using ResponseHead = boost::beast::http::response_header<>;

// The head a browser gets for a relayed answer's status and fields, under the connection's
// header policy (http::relayed_as), as Beast's head for the tests to read.
ResponseHead browser_head(unsigned status, std::span<const http::HeadField> fields);

class FakeExchange final : public http::Exchange {
 public:
  FakeExchange(boost::asio::io_context& context, http::RequestHead head);
  ~FakeExchange() override;

  // The browser's body: fixed pieces, or a generator of piece n (empty ends the body).
  void set_body(std::vector<std::string> pieces);
  void set_body_generator(std::function<std::string(std::size_t)> next);
  void set_body_error_after(std::size_t pieces, std::error_code ec);
  // Delay before each body write completes (a slow browser).
  std::chrono::milliseconds write_delay{0};
  std::optional<boost::asio::ip::address> peer_address = boost::asio::ip::make_address("192.0.2.7");

  void attach(std::unique_ptr<http::ExchangeListener> listener) { listener_ = std::move(listener); }
  // The browser goes away.
  void cancel();

  // What the handler did.
  bool ended() const { return ended_; }
  std::optional<ResponseHead> head;
  std::string body;
  bool finished = false;
  std::optional<std::string> failed;
  std::optional<unsigned> responded_status;
  std::string responded_type;
  std::string responded_body;
  std::string noted_error;
  std::size_t body_bytes_read = 0;
  std::size_t writes = 0;
  std::vector<std::string> ignored;  // calls the connection would have ignored

  boost::asio::io_context& context() override { return context_; }
  const http::RequestHead& request() const override { return head_; }
  std::optional<boost::asio::ip::address> peer() const override { return peer_address; }
  bool has_body() const override { return has_body_; }
  void read_body(boost::asio::mutable_buffer into) override;
  void start_response(unsigned status, std::span<const http::HeadField> fields) override;
  void write_body(boost::asio::const_buffer data) override;
  void finish(boost::asio::const_buffer last = {}) override;
  void fail(std::string_view error) override;
  void respond(unsigned status, std::string_view content_type, std::string body) override;
  void note_error(std::string debug_form) override {
    if (!ended_) noted_error = std::move(debug_form);
  }

 private:
  enum class Phase { Open, Writing, Streaming, Finishing, Ended };
  void complete_write();
  void end();
  bool accept(const char* call, bool allowed);
  // Posts a listener call that is dropped if the exchange has ended by then.
  template <class Call>
  void deliver(Call call);

  boost::asio::io_context& context_;
  http::RequestHead head_;
  bool has_body_ = false;
  std::function<std::string(std::size_t)> next_piece_;
  std::size_t piece_ = 0;
  std::string current_;
  std::size_t current_pos_ = 0;
  std::optional<std::size_t> error_after_;
  std::error_code error_;
  boost::asio::steady_timer write_timer_;
  std::unique_ptr<http::ExchangeListener> listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool ended_ = false;
  bool reading_ = false;
  Phase phase_ = Phase::Open;
};

// A request head: method, target, and header lines.
http::RequestHead make_head(std::string_view method, std::string_view target,
                            std::vector<std::pair<std::string, std::string>> fields = {});

// Runs the loop until the predicate holds or the time is up; true when it held.
bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tvcr::forward::testing
