#pragma once
// One client connection on one worker: reads request heads, routes them, writes the answers,
// keeps the connection alive or closes it. For the API route it is the wire of the request's
// ApiExchange.
#include <sys/uio.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "http/api_exchange.hpp"
#include "http/connection_limits.hpp"
#include "http/deadline_list.hpp"
#include "http/request.hpp"
#include "http/request_rules.hpp"
#include "http/response_head.hpp"

namespace tvcr::http {

class Worker;

class Connection final : public ExchangeWire, private DeadlineHook {
 public:
  Connection(Worker& worker, UniqueFd socket, std::uint32_t peer_ipv4);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() override;

  void start(std::list<Connection>::iterator self);
  std::list<Connection>::iterator self() const { return self_; }
  // Graceful stop: an idle keep-alive connection closes now; a busy one, or one whose request is
  // on its way, after its answer.
  void drain();
  // Code of this connection threw: the connection ends, without its answer.
  void abandon();

  // ExchangeWire
  boost::asio::io_context& context() override;
  const RequestHead& request() const override;
  std::optional<boost::asio::ip::address> peer() const override;
  bool has_body() const override { return request_ && request_->has_body; }
  void read_body(boost::asio::mutable_buffer into, bool first) override;
  void queue_head(unsigned status, std::span<const HeadField> fields) override;
  void send(boost::asio::const_buffer data, bool last) override;
  void send_answer(unsigned status, std::string_view content_type, std::string body) override;
  void cut(std::string_view error) override;
  void exchange_done() override;
  void note_error(std::string debug_form) override;

 private:
  // Bytes of a next request are already in the socket.
  bool request_waiting();
  using Clock = std::chrono::steady_clock;

  // The connection's own life; while it serves, its request's phase says the rest.
  enum class State : std::uint8_t {
    Serving,  // reading requests and writing their answers
    Linger,   // our side is shut; waiting briefly for the client to finish
    Closed,
  };
  using WriteResult = WriteQueue::Result;

  // Reading and parsing
  void do_wait_readable();
  void on_readable(boost::system::error_code ec);
  bool receive();  // false: the connection ended or nothing came yet
  void parse_head();
  void on_head();

  // The request's phase; Head while no request state is held.
  Phase phase() const { return request_ ? request_->phase() : Phase::Head; }
  // Keep-alive, from the facts of the request and its answer so far.
  bool keeps_alive() const;
  // Every answer's head starts here: status, framing and what it says about the connection.
  void begin_head(std::string& out, HeadSpec& spec, std::string_view date);
  // The body is wanted from now on: invites it when the client waits for that.
  void want_body(BodyRead next);
  bool client_awaits_continue() const;
  void end_body();
  void end_phase();  // the exchange is over, if it was not already

  // Static answers
  void discard_body();
  void give_up_discard();
  void serve_static();
  // `text_kept`: the text outlives the answer, so it is never copied.
  void send_first_part(std::string_view head, std::string_view text, bool text_kept);
  void continue_file();
  void read_cold_chunk(std::size_t len);
  void on_cold_chunk(ssize_t n, int err);

  // Protocol errors and closing
  void reject(unsigned status);
  void end_answer();
  void finish_response();
  void begin_close();
  void do_linger();
  void close();
  void maybe_reap();
  void on_deadline() override;

  // Writing
  void queue(const char* data, std::size_t size, bool borrowed, bool is_body);
  WriteResult write_out();
  void keep_unsent();
  void start_write();
  void do_wait_writable();
  void on_writable();
  void on_flushed();
  void on_api_flushed();
  void on_client_gone();
  void note_write_progress();

  // Completions of this request run from the loop, and only while the request lasts.
  template <class Step>
  void post_for_request(Step step);
  void enter();
  void leave();

  // API exchange
  void start_exchange();
  bool exchange_open() const;
  void pump_body();
  void watch_client();
  void queue_body(boost::asio::const_buffer data);
  void deliver_body_read(std::error_code ec, std::size_t n);
  void cancel_listener();
  void write_access_record();
  Request& ensure_request();
  void release_request();

  Worker& worker_;
  // Bound to the worker's io_context type rather than a type-erased executor: a smaller socket
  // and smaller pending operations, which is most of what an idle connection costs.
  boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>
      socket_;
  std::list<Connection>::iterator self_;
  std::uint32_t peer_ipv4_;
  State state_ = State::Serving;
  bool first_request_ = true;
  bool reaped_ = false;
  bool read_armed_ = false;      // a wait for readability is pending
  bool write_armed_ = false;     // a wait for writability is pending
  bool write_progress_ = false;  // bytes left since the send deadline was last armed
  unsigned ops_ = 0;             // handlers of this connection still to run
  // Identifies the request under way: bumped when a request ends, so that a completion queued
  // for it finds a different number and is dropped.
  std::uint32_t request_seq_ = 0;
  std::uint64_t discarded_ = 0;  // request body bytes thrown away since the last answer

  std::unique_ptr<char[]> buffer_;  // request bytes; only while a request is under way
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::unique_ptr<Request> request_;  // only while a request is under way
};

template <class Step>
void Connection::post_for_request(Step step) {
  ++ops_;
  boost::asio::post(socket_.get_executor(), [this, seq = request_seq_, step = std::move(step)] {
    --ops_;
    if (state_ == State::Closed) return maybe_reap();
    if (seq != request_seq_) return;
    enter();
    step();
    leave();
  });
}

}  // namespace tvcr::http
