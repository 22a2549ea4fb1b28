#include "forward/upstream_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/fatal.hpp"
#include "core/sys_error.hpp"

namespace tvcr::forward {

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return SysError::os_text(ec.value());
  return ec.message();
}

namespace {

constexpr std::size_t kKeptWriteRoom = 16 * 1024;

// OpenSSL's verdict on a step, as the loop needs it.
enum class Outcome { Done, WantRead, WantWrite, Closed, Failed };

Outcome outcome_of(ssl_st* ssl, int ret, unsigned long& error, int& os_error) {
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_NONE:
      return Outcome::Done;
    case SSL_ERROR_WANT_READ:
      return Outcome::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Outcome::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Outcome::Closed;
    case SSL_ERROR_SYSCALL:
      os_error = errno;
      error = ERR_get_error();
      return os_error == 0 && error == 0 ? Outcome::Closed : Outcome::Failed;
    default:
      error = ERR_get_error();
      return Outcome::Failed;
  }
}

boost::system::error_code failure_code(unsigned long error, int os_error) {
  if (error == 0 && os_error != 0) return {os_error, boost::system::system_category()};
  return {static_cast<int>(error), boost::asio::error::get_ssl_category()};
}

}  // namespace

// OpenSSL's reading side of a connection: it takes the bytes Asio has read, and hears "retry"
// when there are none yet, or the end once the socket has ended and they are all taken.
struct CipherInput {
  static int read(BIO* bio, char* out, int size) {
    auto& c = *static_cast<UpstreamConnection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const std::size_t held = c.cipher_end_ - c.cipher_begin_;
    if (held == 0) {
      if (c.cipher_eof_) return 0;
      BIO_set_retry_read(bio);
      return -1;
    }
    const std::size_t n = std::min(held, static_cast<std::size_t>(size));
    std::memcpy(out, c.cipher_.get() + c.cipher_begin_, n);
    c.cipher_begin_ += n;
    return static_cast<int>(n);
  }
  static long control(BIO* bio, int command, long, void*) {
    const auto& c = *static_cast<const UpstreamConnection*>(BIO_get_data(bio));
    switch (command) {
      case BIO_CTRL_PENDING:
        return static_cast<long>(c.cipher_end_ - c.cipher_begin_);
      case BIO_CTRL_EOF:
        return c.cipher_eof_ && c.cipher_end_ == c.cipher_begin_ ? 1 : 0;
      case BIO_CTRL_FLUSH:
        return 1;
      default:
        return 0;
    }
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  struct MethodFree {
    void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
  };
  // Made once and never changed.
  static const BIO_METHOD* method() {
    static const std::unique_ptr<BIO_METHOD, MethodFree> m = [] {
      BIO_METHOD* made =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "upstream cipher input");
      if (made == nullptr || BIO_meth_set_read(made, read) != 1 ||
          BIO_meth_set_ctrl(made, control) != 1 || BIO_meth_set_create(made, create) != 1) {
        fatal("TLS", "the upstream input BIO could not be made");
      }
      return std::unique_ptr<BIO_METHOD, MethodFree>(made);
    }();
    return m.get();
  }
};

// What the loop does after a TLS call: the end of the stream reads as eof, a failure as its
// error, and a write that finds the stream closed as a broken pipe.
UpstreamConnection::Step UpstreamConnection::step_after(int ret, bool writing,
                                                        boost::system::error_code& ec) {
  int os_error = 0;
  switch (outcome_of(ssl_.get(), ret, tls_error_, os_error)) {
    case Outcome::Done:
      if (!writing) return Step::Done;
      ec = boost::asio::error::broken_pipe;  // a write of nothing: the stream is gone
      return Step::Failed;
    case Outcome::WantRead:
      return Step::WantRead;
    case Outcome::WantWrite:
      return Step::WantWrite;
    case Outcome::Closed:
      if (writing) {
        ec = boost::asio::error::broken_pipe;
      } else {
        ec = boost::asio::error::eof;
      }
      return Step::Failed;
    case Outcome::Failed:
      ec = failure_code(tls_error_, os_error);
      return Step::Failed;
  }
  return Step::Failed;
}

UpstreamConnection::UpstreamConnection(boost::asio::io_context& context)
    : socket_(context), lifeline_(this) {}

UpstreamConnection::~UpstreamConnection() {
  lifeline_.cut();
  close();
}

void UpstreamConnection::read_ahead() {
  if (ssl_) SSL_set_read_ahead(ssl_.get(), 1);
}

std::string_view UpstreamConnection::alpn() const {
  if (!ssl_) return {};
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_.get(), &protocol, &length);
  return {reinterpret_cast<const char*>(protocol), length};
}

// OpenSSL writes to the socket and reads what Asio read (CipherInput).
void UpstreamConnection::bind_bios() {
  BIO* input = BIO_new(CipherInput::method());
  BIO* output = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
  if (input == nullptr || output == nullptr) fatal("TLS", "out of memory for an upstream's BIOs");
  BIO_set_data(input, this);
  SSL_set_bio(ssl_.get(), input, output);
}

UpstreamConnection::Step UpstreamConnection::handshake_step(boost::system::error_code& ec) {
  if (SSL_get_rbio(ssl_.get()) == nullptr) bind_bios();
  ERR_clear_error();
  const int ret = SSL_do_handshake(ssl_.get());
  return ret == 1 ? Step::Done : step_after(ret, false, ec);
}

UpstreamConnection::Step UpstreamConnection::write_step(boost::system::error_code& ec) {
  while (gathered_pos_ < gathered_.size()) {
    ERR_clear_error();
    std::size_t written = 0;
    const int ret = SSL_write_ex(ssl_.get(), gathered_.data() + gathered_pos_,
                                 gathered_.size() - gathered_pos_, &written);
    if (ret == 1) {
      gathered_pos_ += written;
      continue;
    }
    return step_after(ret, true, ec);
  }
  // An upload's chunks would otherwise keep their room in every idle pooled connection.
  if (gathered_.capacity() > kKeptWriteRoom) gathered_ = {};
  return Step::Done;
}

UpstreamConnection::Step UpstreamConnection::read_step(boost::asio::mutable_buffer into,
                                                       std::size_t& n,
                                                       boost::system::error_code& ec) {
  ERR_clear_error();
  const int ret = SSL_read_ex(ssl_.get(), into.data(), into.size(), &n);
  if (ret == 1) return Step::Done;
  n = 0;
  return step_after(ret, false, ec);
}

namespace {

// Enough of what came to see a status line's start.
constexpr std::size_t kHeardLine = 12;

// What waits in the socket, left there: a kept connection that has heard anything is not used
// again, whatever it heard.
struct Peeked {
  Silence silence;
  std::size_t size;
};

Peeked peek(int fd, std::span<char> into) {
  const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) return {Silence::Unasked, static_cast<std::size_t>(n)};
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Silence::Silent, 0};
  return {Silence::Closed, 0};
}

// Some servers and balancers answer a kept connection they found idle too long with a 408
// before they close it: their close, not an answer to anybody. So are its first bytes alone.
bool announces_close(std::string_view heard) {
  for (const std::string_view line :
       {std::string_view("HTTP/1.1 408"), std::string_view("HTTP/1.0 408")}) {
    if (line.starts_with(heard.substr(0, line.size()))) return true;
  }
  return false;
}

}  // namespace

// Asked on every reuse, however short the idle time: an upstream that wrote past the end of
// its last answer (a body after a HEAD, a 204 or a 304, bytes beyond Content-Length) would
// otherwise have those bytes read as the next request's answer, and every answer after it
// would go to the request after its own. The upstream may also have closed the connection
// (its own keep-alive time may be shorter than ours).
Silence connection_silent(int fd) {
  char heard[kHeardLine];
  const Peeked peeked = peek(fd, heard);
  if (peeked.silence == Silence::Unasked && announces_close({heard, peeked.size})) {
    return Silence::Closed;
  }
  return peeked.silence;
}

Silence UpstreamConnection::silent() {
  if (!socket_.is_open()) return Silence::Closed;
  const int fd = socket_.native_handle();
  if (!ssl_) return connection_silent(fd);
  if (SSL_has_pending(ssl_.get()) == 0 && cipher_end_ == cipher_begin_ && !cipher_eof_) {
    char byte;
    const Peeked peeked = peek(fd, {&byte, 1});
    if (peeked.silence != Silence::Unasked) return peeked.silence;
  }
  return tls_heard();
}

// Bytes came on a kept TLS connection: OpenSSL takes them, as the next read would, to tell the
// upstream's close (close_notify, an unasked 408) from an answer nobody asked for. What it
// cannot show to be an answer (a record still in pieces, a message of TLS's own) counts as a
// close: the connection is not used again either way, and only a proven lie is held against
// the upstream. No read is under way on a kept connection, so the room is ours.
Silence UpstreamConnection::tls_heard() {
  if (!cipher_) cipher_ = std::make_unique_for_overwrite<char[]>(kCipherRoom);
  if (cipher_begin_ == cipher_end_) cipher_begin_ = cipher_end_ = 0;
  if (!cipher_eof_ && cipher_end_ < kCipherRoom) {
    const ssize_t n = ::recv(socket_.native_handle(), cipher_.get() + cipher_end_,
                             kCipherRoom - cipher_end_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      cipher_end_ += static_cast<std::size_t>(n);
    } else if (n == 0) {
      cipher_eof_ = true;
    }
  }
  char heard[kHeardLine];
  std::size_t n = 0;
  ERR_clear_error();
  if (SSL_peek_ex(ssl_.get(), heard, sizeof heard, &n) != 1) return Silence::Closed;
  return announces_close({heard, n}) ? Silence::Closed : Silence::Unasked;
}

void UpstreamConnection::acknowledge_now() {
  const int on = 1;
  // Not sticky: the kernel goes back to delaying its acknowledgements by itself. A failure
  // costs only the wait.
  ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void UpstreamConnection::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void UpstreamConnection::reset() {
  boost::system::error_code ignored;
  socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  socket_.close(ignored);
}

}  // namespace tvcr::forward
