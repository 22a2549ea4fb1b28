/*
 * Sorts system errors into the few kinds a tree copy reports, and prints them in a debug form.
 * from_sys_error() asks one of two tables, by errno or by payload kind. A hit keeps the kind and
 * the error's text; a miss becomes Io, which carries the whole SysError along.
 */
#include "rebrand/copy_error.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "rebrand/debug_text.hpp"

namespace tvcr::rebrand {
namespace {

constexpr std::string_view kIoMessage = "Io error. Look inside err_kind for more details.";

// No value means "report as Io": ENOSPC, for example, has no case here.
std::optional<Error::Kind> kind_of_os_error(int code) {
  switch (code) {
    case EPERM:
    case EACCES:
      return Error::Kind::PermissionDenied;
    case ENOENT:
      return Error::Kind::NotFound;
    case EINTR:
      return Error::Kind::Interrupted;
    case EEXIST:
      return Error::Kind::AlreadyExists;
    default:
      return std::nullopt;
  }
}

// Other has its own case and stays Other, while a kind such as TimedOut ends as Io.
std::optional<Error::Kind> kind_of_payload_error(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return Error::Kind::NotFound;
    case ErrorKind::PermissionDenied:
      return Error::Kind::PermissionDenied;
    case ErrorKind::AlreadyExists:
      return Error::Kind::AlreadyExists;
    case ErrorKind::Interrupted:
      return Error::Kind::Interrupted;
    case ErrorKind::Other:
      return Error::Kind::Other;
    default:
      return std::nullopt;
  }
}

}  // namespace

Error Error::from_sys_error(const SysError& error) {
  const auto kind =
      error.is_os_error() ? kind_of_os_error(error.code()) : kind_of_payload_error(error.kind());
  if (kind) return Error{*kind, error.text(), std::nullopt};
  // The message is fixed, so the real cause can be found in io alone.
  return Error{Kind::Io, std::string(kIoMessage), error};
}

std::string Error::debug() const {
  std::string kind_text(kind_name(kind));
  // An Io error built without a SysError prints as plain "Io".
  if (kind == Kind::Io && io) kind_text = fmt::format("Io({})", debug_form(*io));
  return fmt::format("Error {{ kind: {}, message: {} }}", kind_text, debug_quote(message));
}

std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::NotFound:
      return "NotFound";
    case Error::Kind::PermissionDenied:
      return "PermissionDenied";
    case Error::Kind::AlreadyExists:
      return "AlreadyExists";
    case Error::Kind::Interrupted:
      return "Interrupted";
    case Error::Kind::InvalidFolder:
      return "InvalidFolder";
    case Error::Kind::InvalidFile:
      return "InvalidFile";
    case Error::Kind::InvalidPath:
      return "InvalidPath";
    case Error::Kind::Io:
      return "Io";
    case Error::Kind::Other:
      return "Other";
  }
  // The switch has no default, so compilers can warn about a new kind without a case; this line
  // serves values outside the enum.
  return "Other";
}

}  // namespace tvcr::rebrand
