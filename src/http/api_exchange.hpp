#pragma once
// One API request's exchange with its handler, apart from the wire that carries it: the
// Exchange contract (phases, calls ignored out of phase or after the end, the listener and its
// release outside its own calls) is kept here once, whatever the protocol. The wire only moves
// bytes: the HTTP/1.1 Connection is one, a browser's HTTP/2 stream can be another.
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/exchange.hpp"

namespace tvcr::http {

// What an exchange asks of the wire under it. Completions reach the exchange from the loop,
// never inside these calls (ApiExchange::on_body_read, ApiExchange::on_sent).
class ExchangeWire {
 public:
  virtual boost::asio::io_context& context() = 0;
  virtual const RequestHead& request() const = 0;
  virtual std::optional<boost::asio::ip::address> peer() const = 0;
  virtual bool has_body() const = 0;
  // Request body bytes into `into`. `first`: nothing is answered yet, so a client that waits
  // for an invitation to send its body gets one.
  virtual void read_body(boost::asio::mutable_buffer into, bool first) = 0;
  // The relayed head, held to leave with the first body bytes or the end.
  virtual void queue_head(unsigned status, std::span<const HeadField> fields) = 0;
  // Body bytes, with `last` the end of the body after them.
  virtual void send(boost::asio::const_buffer data, bool last) = 0;
  // A whole answer of the server's own; its completion ends the exchange.
  virtual void send_answer(unsigned status, std::string_view content_type, std::string body) = 0;
  // The answer cannot be completed: the wire ends without it. Called with the exchange ended.
  virtual void cut(std::string_view error) = 0;
  // The exchange has ended whole (its last bytes are sent): the wire goes on.
  virtual void exchange_done() = 0;
  // The failure's text for the access log's debug line.
  virtual void note_error(std::string debug_form) = 0;
};

// Where the exchange stands. Transitions outside this table are invariant failures:
//   Idle -> Open (start);  Open -> Streaming (start_response) | Responding (respond)
//   Streaming -> Writing (write_body) | Finishing (finish);  Writing -> Streaming (sent)
//   Open, Streaming, Writing, Finishing, Responding -> Ended;  Ended -> Idle (release)
enum class ExchangePhase : std::uint8_t {
  Idle,        // no request
  Open,        // the handler has the exchange; nothing answered yet
  Streaming,   // the head is given; no write is under way
  Writing,     // a write_body awaits its completion
  Finishing,   // finish awaits its completion, the listener's last call
  Responding,  // respond's answer is being sent; the handler is done
  Ended,
};

std::uint16_t next_exchange_phases(ExchangePhase from);

class ApiExchange final : public Exchange {
 public:
  // Hands the exchange to the handler. The wire outlives the exchange.
  void start(ExchangeWire& wire, ApiHandler& handler);
  ExchangePhase phase() const { return phase_; }
  // The handler may still call: not ended, and not past its own answer.
  bool open() const {
    return phase_ != ExchangePhase::Idle && phase_ != ExchangePhase::Ended &&
           phase_ != ExchangePhase::Responding;
  }
  bool has_listener() const { return listener_ != nullptr; }

  // From the wire, always from the loop.
  void on_body_read(std::error_code ec, std::size_t n);
  // The last send completed. May end the exchange and with it the request that holds this
  // object: nothing of it is touched after the wire hears of the end.
  void on_sent();
  // The wire ends under the exchange (the browser left, a deadline, a stop): the listener it
  // returns is to hear on_cancelled from the loop.
  std::unique_ptr<ExchangeListener> cancel();
  // Between requests: the listeners go, outside their own calls.
  void release();

  // Exchange
  boost::asio::io_context& context() override { return wire_->context(); }
  const RequestHead& request() const override { return wire_->request(); }
  std::optional<boost::asio::ip::address> peer() const override { return wire_->peer(); }
  bool has_body() const override { return wire_->has_body(); }
  void read_body(boost::asio::mutable_buffer into) override;
  void start_response(unsigned status, std::span<const HeadField> fields) override;
  void write_body(boost::asio::const_buffer data) override;
  void finish(boost::asio::const_buffer last = {}) override;
  void fail(std::string_view error) override;
  void respond(unsigned status, std::string_view content_type, std::string body) override;
  void note_error(std::string debug_form) override;

 private:
  void enter(ExchangePhase next);
  void end();
  // Kept until a point where none of its own calls can be on the stack.
  void retire();

  ExchangeWire* wire_ = nullptr;
  ExchangePhase phase_ = ExchangePhase::Idle;
  std::unique_ptr<ExchangeListener> listener_;
  std::unique_ptr<ExchangeListener> retired_;
};

}  // namespace tvcr::http
