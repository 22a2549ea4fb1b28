#pragma once
// An operating-system or I/O error travelling as a value: an error number (or 0 when the
// error carries a payload of its own instead), a kind, and an optional payload description.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tvcr {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  AddrInUse,
  AddrNotAvailable,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  InvalidInput,
  TimedOut,
  Interrupted,
  Unsupported,
  OutOfMemory,
  Other,
};

std::string_view kind_name(ErrorKind kind);
ErrorKind kind_of_errno(int code);

class SysError {
 public:
  // An operating-system error number.
  static SysError from_errno(int code);
  static SysError last() { return from_errno(errno); }
  // An error without a number: its kind and a description of its payload.
  static SysError with_payload(ErrorKind kind, std::string payload);
  // An operating-system error number wrapped together with a payload description.
  static SysError wrapped(int code, std::string payload);

  int code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  bool is_os_error() const { return code_ != 0 && payload_.empty(); }

  // The system's text for an error number together with the number, e.g.
  // "No such file or directory (os error 2)".
  static std::string os_text(int code);
  // The error's own text: the payload when there is one, otherwise the os text.
  std::string text() const;
  // What the "Error: " line shows: the kind and the text.
  std::string describe() const;

 private:
  int code_ = 0;
  ErrorKind kind_ = ErrorKind::Other;
  std::string payload_;
};

// Nothing on success, the error otherwise.
using Status = std::optional<SysError>;

}  // namespace tvcr
