#pragma once
// The seam between a connection and an asynchronous handler (the API forwarder): the handler
// reads the request body and writes a streamed answer through the Exchange, and learns of the
// completion of each step through its ExchangeListener.
//
// The contract, which the connection keeps and the forwarder's test double imitates:
// - Everything runs on the worker's thread. Completions (on_body_read, on_written) and
//   on_cancelled always come from the event loop, never from inside a call of the handler.
// - The exchange is open from ApiHandler::start until it ends, and it ends exactly once: by
//   respond(), fail(), the on_written that follows finish(), or cancellation. After on_cancelled
//   or the end, the listener hears nothing more; a completion still queued for an ended request
//   (or one meant for an earlier request on the same connection) is dropped, never delivered.
// - Calls after the end, and calls made in the wrong phase, are ignored: no answer changes and
//   no completion follows. request() and peer() may still be asked until the handler returns
//   from the call in which it learnt of the end.
// - Phases of the answer: Open (nothing sent; read_body, respond, start_response, fail) ->
//   Streaming (head given, which needs no completion; one write_body or finish at a time, each
//   completed by on_written; fail) -> ended. Reading the body is independent of the answer: one
//   read_body at a time while the exchange is open, also after the answer started (an upstream may
//   answer early).
// - An exception thrown by the handler or its listener ends this connection only: it is logged
//   at error level and the connection is closed, the worker keeps serving the others.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "http/head_field.hpp"

namespace tvcr::http {

using RequestHead = boost::beast::http::request_header<>;

class ExchangeListener {
 public:
  virtual ~ExchangeListener() = default;
  // A read_body completed: n bytes were stored; n == 0 without error means the body ended.
  virtual void on_body_read(std::error_code ec, std::size_t n) = 0;
  // A write_body or finish completed.
  virtual void on_written(std::error_code ec) = 0;
  // The browser went away, the connection hit a deadline or the server is stopping; the handler
  // ends its work. The exchange destroys the listener after this call returns; no other call
  // reaches it afterwards.
  virtual void on_cancelled() = 0;
};

class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual boost::asio::io_context& context() = 0;
  virtual const RequestHead& request() const = 0;
  virtual std::optional<boost::asio::ip::address> peer() const = 0;
  // False when the request has no body at all (no Content-Length, or zero, and not chunked).
  virtual bool has_body() const = 0;

  // One read_body at a time while the exchange is open; completion through on_body_read.
  virtual void read_body(boost::asio::mutable_buffer into) = 0;

  // The relayed answer's head: the upstream's status and fields, rendered at once under the
  // relay's header rules (relayed_as in header_policy.hpp), so the fields need not outlive the
  // call. It completes at once: no on_written follows, and write_body or finish may come next.
  // The body is of unknown length: chunked over HTTP/1.1, until the close over HTTP/1.0. The
  // head waits for the first body bytes (or the end) so that both leave in one write.
  virtual void start_response(unsigned status, std::span<const HeadField> fields) = 0;
  // One body chunk; the buffer stays valid until on_written.
  virtual void write_body(boost::asio::const_buffer data) = 0;
  // The end of the body, after its last bytes when given (they leave with the end in one
  // write); the exchange is complete after its on_written, the last listener call. The buffer
  // stays valid until then.
  virtual void finish(boost::asio::const_buffer last = {}) = 0;

  // A failure after the head went out: logs "Response payload stream error: {error}" at error
  // level and closes the connection without completing the body. Ends the exchange at once:
  // no completion and no on_cancelled follow.
  virtual void fail(std::string_view error) = 0;

  // A complete answer before any head went out (the 500 and 400 failure answers). Ends the
  // exchange at once: no completion follows, a request body still unread is discarded (within
  // the connection's bounds) and the connection closes after the answer.
  virtual void respond(unsigned status, std::string_view content_type, std::string body) = 0;

  // Records an error on the response for the access logger's debug line
  // ("Error in response: {}").
  virtual void note_error(std::string debug_form) = 0;
};

// What the router calls for a request under /api/v1/. The returned listener is owned by the
// connection until the exchange ends (finish, fail, respond or cancellation).
class ApiHandler {
 public:
  virtual ~ApiHandler() = default;
  virtual std::unique_ptr<ExchangeListener> start(Exchange& exchange) = 0;
};

}  // namespace tvcr::http
