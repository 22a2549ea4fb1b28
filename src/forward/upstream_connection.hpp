#pragma once
// One connection to an upstream origin: TCP, and TLS over it for https. On cleartext, reads and
// writes are Asio's own. Over TLS, OpenSSL writes the socket itself, at once; what it reads
// comes from Asio's reads into a buffer of ours, which OpenSSL takes through a small BIO. A
// readiness wait would cost a system call to arm on every read (Asio re-registers the socket
// for each wait), and OpenSSL would try the socket once more before each; Asio's own read arms
// for free and reads a whole answer's records at once. Every completion comes from the loop,
// as Asio's do. Connections are held by pointer: pending operations refer to them.
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/lifeline.hpp"
#include "forward/tls_context.hpp"

namespace tvcr::forward {

// An I/O error in the words the failure texts use: the system's text with its number for an
// operating-system error, the library's message otherwise.
std::string io_error_text(const boost::system::error_code& ec);

// What a kept connection has heard since its last answer. `Closed` is the upstream's end (a
// failure, or its notice that it closes: a TLS close_notify, an unasked 408), which is normal;
// `Unasked` is bytes that belong to no request, which is the upstream's fault.
enum class Silence { Silent, Closed, Unasked };

// A kept cleartext connection's socket right now. Asked before every reuse.
Silence connection_silent(int fd);

class UpstreamConnection {
 public:
  explicit UpstreamConnection(boost::asio::io_context& context);
  ~UpstreamConnection();
  UpstreamConnection(const UpstreamConnection&) = delete;
  UpstreamConnection& operator=(const UpstreamConnection&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool tls() const { return ssl_ != nullptr; }
  ssl_st* ssl() const { return ssl_.get(); }
  std::chrono::steady_clock::time_point born = std::chrono::steady_clock::now();
  bool session_kept = false;  // its TLS session went to the context for resumption

  // Speaks TLS from now on; the handshake follows with async_handshake.
  void attach_tls(SslPtr ssl) { ssl_ = std::move(ssl); }
  // OpenSSL takes whatever our read brought in at once rather than one record's header and then
  // its body: for HTTP/2, whose frames come as many small records (two calls into the BIO each
  // otherwise; the system calls are the same either way, since Asio's read fills the BIO).
  void read_ahead();
  // The application protocol the server chose by ALPN ("" when none).
  std::string_view alpn() const;
  // The first OpenSSL error of a failed TLS step (0 when none).
  unsigned long tls_error() const { return tls_error_; }

  // handler(error_code)
  template <class Handler>
  void async_handshake(Handler handler);
  // Writes every buffer; handler(error_code).
  template <class Handler>
  void async_write(std::span<const boost::asio::const_buffer> buffers, Handler handler);
  // handler(error_code, bytes read); the end of the stream reads as asio::error::eof.
  template <class Handler>
  void async_read_some(boost::asio::mutable_buffer into, Handler handler);

  // What the kept connection has heard: silent when it is open and no byte waits to be read,
  // neither in the socket nor held by TLS. Asked before every reuse.
  Silence silent();
  // Sends the acknowledgement the kernel holds back at once: an upstream whose Nagle holds the
  // rest of an answer until then sends it within a round trip rather than after our next request.
  void acknowledge_now();
  // The connection goes idle: the room its TLS reads used goes back (it is kept while in use,
  // so that no read allocates).
  void release_read_room() {
    if (!cipher_reading_ && cipher_begin_ == cipher_end_) cipher_.reset();
  }
  void close();
  // Closes with a reset rather than a FIN that would queue behind unsent bytes: for a peer that
  // stopped reading, whose connection would otherwise linger in the kernel with them.
  void reset();

 private:
  enum class Step { Done, WantRead, WantWrite, Failed };
  // One read's room: a whole TLS record and then some, so that a small answer is one read.
  static constexpr std::size_t kCipherRoom = 17 * 1024;
  // The most a cleartext write hands the kernel in one call, as Asio's own transfer_all does.
  static constexpr std::size_t kWritePiece = 64 * 1024;
  Step step_after(int ret, bool writing, boost::system::error_code& ec);
  Step handshake_step(boost::system::error_code& ec);
  Step write_step(boost::system::error_code& ec);
  Step read_step(boost::asio::mutable_buffer into, std::size_t& n, boost::system::error_code& ec);

  // Runs a TLS step until it is done or failed, reading or waiting for the socket between tries.
  // `in_loop`: called from a completion, where the handler may run at once rather than from
  // the loop.
  template <class Try, class Handler>
  void drive(Try attempt, Handler handler, bool in_loop = false);
  // Reads the socket into the cipher buffer, for OpenSSL to take (the step then runs again).
  template <class Try, class Handler>
  void read_cipher(Try attempt, Handler handler);
  void bind_bios();
  Silence tls_heard();

  friend struct CipherInput;

  boost::asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  unsigned long tls_error_ = 0;
  // A TLS write's bytes, in one record where they fit; a large one's room is given back after.
  std::vector<char> gathered_;
  std::size_t gathered_pos_ = 0;
  // Bytes read from the socket that OpenSSL has not taken yet, in room kept while the connection
  // is in use (an idle pooled connection keeps none: release_read_room).
  std::unique_ptr<char[]> cipher_;
  std::size_t cipher_begin_ = 0;
  std::size_t cipher_end_ = 0;
  bool cipher_reading_ = false;
  bool cipher_eof_ = false;
  // Waits still pending when the connection goes find it null.
  Lifeline<UpstreamConnection> lifeline_;
};

using ConnectionPtr = std::unique_ptr<UpstreamConnection>;

template <class Try, class Handler>
void UpstreamConnection::drive(Try attempt, Handler handler, bool in_loop) {
  boost::system::error_code ec;
  std::size_t n = 0;
  const Step step = attempt(ec, n);
  if (step == Step::Done || step == Step::Failed) {
    if (in_loop) return handler(ec, n);
    boost::asio::post(socket_.get_executor(),
                      [handler = std::move(handler), ec, n]() mutable { handler(ec, n); });
    return;
  }
  // A write that must first read (never with renegotiation refused, but OpenSSL may say so) waits
  // for the socket while a read of the connection's own is under way.
  if (step == Step::WantRead && !cipher_reading_) {
    read_cipher(std::move(attempt), std::move(handler));
    return;
  }
  const auto wait = step == Step::WantRead ? boost::asio::socket_base::wait_read
                                           : boost::asio::socket_base::wait_write;
  socket_.async_wait(wait, [ticket = lifeline_.ticket(), attempt = std::move(attempt),
                            handler = std::move(handler)](boost::system::error_code ec) mutable {
    UpstreamConnection* self = ticket.get();
    if (self == nullptr) {
      handler(boost::asio::error::operation_aborted, std::size_t{0});
    } else if (ec) {
      handler(ec, std::size_t{0});
    } else {
      self->drive(std::move(attempt), std::move(handler), true);
    }
  });
}

template <class Try, class Handler>
void UpstreamConnection::read_cipher(Try attempt, Handler handler) {
  // Not zeroed: the read fills what OpenSSL is then given.
  if (!cipher_) cipher_ = std::make_unique_for_overwrite<char[]>(kCipherRoom);
  cipher_begin_ = cipher_end_ = 0;
  cipher_reading_ = true;
  socket_.async_read_some(
      boost::asio::buffer(cipher_.get(), kCipherRoom),
      [ticket = lifeline_.ticket(), attempt = std::move(attempt), handler = std::move(handler)](
          boost::system::error_code ec, std::size_t n) mutable {
        UpstreamConnection* self = ticket.get();
        if (self == nullptr) return handler(boost::asio::error::operation_aborted, std::size_t{0});
        UpstreamConnection& c = *self;
        c.cipher_reading_ = false;
        if (ec == boost::asio::error::eof) {
          c.cipher_eof_ = true;  // OpenSSL hears it as the socket's end
        } else if (ec) {
          return handler(ec, std::size_t{0});
        }
        c.cipher_end_ = n;
        c.drive(std::move(attempt), std::move(handler), true);
      });
}

template <class Handler>
void UpstreamConnection::async_handshake(Handler handler) {
  drive([this](boost::system::error_code& ec, std::size_t&) { return handshake_step(ec); },
        [handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
          handler(ec);
        });
}

template <class Handler>
void UpstreamConnection::async_write(std::span<const boost::asio::const_buffer> buffers,
                                     Handler handler) {
  if (!ssl_) {
    // A connection may go while a write it began is half done (an answer that came before the
    // request's body was all sent): the write stops there, rather than send its next piece on
    // the freed socket, and its handler hears it was aborted.
    boost::asio::async_write(
        socket_, buffers,
        [ticket = lifeline_.ticket()](const boost::system::error_code& ec, std::size_t)
            -> std::size_t { return ec || ticket.get() == nullptr ? 0 : kWritePiece; },
        [ticket = lifeline_.ticket(), handler = std::move(handler)](boost::system::error_code ec,
                                                                    std::size_t) mutable {
          handler(!ec && ticket.get() == nullptr ? boost::asio::error::operation_aborted : ec);
        });
    return;
  }
  gathered_.clear();
  gathered_pos_ = 0;
  for (const auto& b : buffers) {
    const auto* bytes = static_cast<const char*>(b.data());
    gathered_.insert(gathered_.end(), bytes, bytes + b.size());
  }
  drive([this](boost::system::error_code& ec, std::size_t&) { return write_step(ec); },
        [handler = std::move(handler)](boost::system::error_code ec, std::size_t) mutable {
          handler(ec);
        });
}

template <class Handler>
void UpstreamConnection::async_read_some(boost::asio::mutable_buffer into, Handler handler) {
  if (!ssl_) {
    socket_.async_read_some(into, std::move(handler));
    return;
  }
  drive([this, into](boost::system::error_code& ec,
                     std::size_t& n) { return read_step(into, n, ec); },
        std::move(handler));
}

}  // namespace tvcr::forward
