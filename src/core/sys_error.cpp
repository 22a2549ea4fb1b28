/*
 * Builds errors from an errno value, a payload, or both, and renders them as text. An errno is
 * reduced to an ErrorKind on construction while the number itself is kept, so errors that share a
 * kind can still be told apart by code. When rendering, a non-empty payload takes the place of the
 * system's text.
 */
#include "core/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tvcr {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::AddrInUse: return "address in use";
    case ErrorKind::AddrNotAvailable: return "address not available";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Other: return "other error";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not named.
  return "other error";
}

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return ErrorKind::NotFound;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case EADDRINUSE: return ErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return ErrorKind::AddrNotAvailable;
    case EEXIST: return ErrorKind::AlreadyExists;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so this case covers both.
    case EAGAIN: return ErrorKind::WouldBlock;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

SysError SysError::from_errno(int code) {
  SysError e;
  e.code_ = code;
  e.kind_ = kind_of_errno(code);
  return e;
}

// The code stays 0 here, so an empty payload would make text() show the system's message for error
// 0.
SysError SysError::with_payload(ErrorKind kind, std::string payload) {
  SysError e;
  e.kind_ = kind;
  e.payload_ = std::move(payload);
  return e;
}

// The kind comes from the number, but with a non-empty payload text() no longer shows that number
// and is_os_error() is false.
SysError SysError::wrapped(int code, std::string payload) {
  SysError e = from_errno(code);
  e.payload_ = std::move(payload);
  return e;
}

std::string SysError::os_text(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

std::string SysError::text() const { return payload_.empty() ? os_text(code_) : payload_; }

// ENOENT without a payload gives "not found: No such file or directory (os error 2)".
std::string SysError::describe() const {
  return fmt::format("{}: {}", kind_name(kind_), text());
}

}  // namespace tvcr
